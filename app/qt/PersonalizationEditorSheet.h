#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDialog>

#include "app/editors/PersonalizationSectionPresentation.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorvane {

// The sheet that edits one dictionary word or snippet: a one-line field, a text area, the
// "Enabled" toggle, the model's error and Cancel / Save. It checks nothing itself: Save hands
// what was typed to `save`, which answers whether the sheet may close. While that answer is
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

  // Follows the model: enabled states and its error line. A refused save gives the focus back
  // to the field the refusal is about, once the sheet is enabled again.
  void render(bool controlsEnabled, bool saveEnabled,
              const std::optional<std::string>& errorMessage);

  Values values() const;
  QLineEdit* field() const { return field_; }
  QPushButton* saveButton() const { return save_; }

  void reject() override;

 private:
  void submit();

  Save onSave_;
  QLineEdit* field_;
  QPlainTextEdit* area_;
  QCheckBox* enabled_;
  QLabel* error_;
  QPushButton* save_;
  bool saving_ = false;
  QWidget* focusAfterRefusal_ = nullptr;
};

}  // namespace quorvane
