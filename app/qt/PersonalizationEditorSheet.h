#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>

#include "app/editors/PersonalizationSectionPresentation.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorvane {

// The sheet that edits one dictionary word or snippet: a one-line field, a text area, the
// "Enabled" toggle, the model's error and Cancel / Save. It checks nothing itself: Save hands
// what was typed to `save`, which answers whether the sheet may close; a refusal takes effect on
// the next render, which the answer's caller brings about. While that answer is
// outstanding nothing closes the sheet (neither Cancel, Escape nor the window's close button),
// so a refusal always finds it open with the text as typed, and a cancelled sheet is never
// saved behind the user's back.
class PersonalizationEditorSheet final : public QDialog {
 public:
  struct Values {
    std::string field;
    std::string area;
    bool isEnabled = true;
  };
  // What became of a save: accepted, or refused over one of the fields.
  struct Outcome {
    bool accepted = false;
    PersonalizationSheetField refused = PersonalizationSheetField::field;
  };
  using Save = std::function<void(Values, std::function<void(Outcome)> done)>;

  PersonalizationEditorSheet(const PersonalizationSectionTexts& texts, Values values, Save save,
                             QWidget* parent = nullptr);

  // Follows the model: enabled states, its error line and the focus. While the controls are
  // disabled the sheet itself holds the focus; once they are enabled again it goes to the field
  // that a refused save is about, else back to the control that had it.
  void render(bool controlsEnabled, bool saveEnabled,
              const std::optional<std::string>& errorMessage);

  Values values() const;
  QLineEdit* field() const { return field_; }
  QPushButton* saveButton() const { return save_; }

  void reject() override;

 private:
  void submit();

  Save onSave_;
  QPointer<QWidget> focusSpot_;  // the control that had the focus when the controls were disabled
  std::optional<PersonalizationSheetField> refused_;  // until the next render places the focus
  QLineEdit* field_;
  QPlainTextEdit* area_;
  QCheckBox* enabled_;
  QLabel* error_;
  QPushButton* save_;
  bool saving_ = false;
};

}  // namespace quorvane
