#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/editors/PersonalizationSectionPresentation.h"
#include "platform/foundation/Uuid.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace quorvane {

// What the user asks of an editor section.
struct PersonalizationSectionActions {
  std::function<void(std::string)> searchChanged;
  std::function<void()> add;
  std::function<void()> undo;
  std::function<void()> refresh;
  std::function<void(platform::Uuid, bool)> setEnabled;
  std::function<void(platform::Uuid)> edit;
  std::function<void(platform::Uuid)> requestDelete;
  std::function<void(platform::Uuid)> confirmDeletion;  // of the item the dialog asked about
  std::function<void()> cancelDeletion;                 // whenever the dialog closes
};

// The Dictionary or Snippets section of the Settings window, drawn from its presentation: a
// description, the search field, the button row, the error and status lines, the list of items
// and the footer, and the confirmation dialog for deleting an enabled item.
//
// Rows are kept by item identity and drawn in place, so that a search only hides and shows
// rows, and the keyboard focus stays where it is. A control that loses the focus because the
// section is disabled while its model works gets it back when the section is enabled again, as
// long as the user has not put it elsewhere meanwhile; when its row has gone, the same control
// of the row that took its place gets it.
class PersonalizationSectionWidget final : public QWidget {
 public:
  PersonalizationSectionWidget(const PersonalizationSectionTexts& texts,
                               PersonalizationSectionActions actions, QWidget* parent = nullptr);
  ~PersonalizationSectionWidget() override;

  void render(const PersonalizationSectionPresentation& shown);

  // For tests and the gallery.
  QLineEdit* searchField() const { return search_; }
  QPushButton* addButton() const { return add_; }
  QMessageBox* deletionDialog() const { return dialog_; }
  // The row drawn for an item, shown or hidden by the search; null when there is none.
  QWidget* rowOf(const platform::Uuid& id) const;

 private:
  class ItemRow;
  // Where the keyboard focus is to stay: a control of the button row, or a part of an item's
  // row (then also the row's place among the shown rows, for when the row goes).
  struct FocusSpot {
    QWidget* fixed = nullptr;
    std::optional<platform::Uuid> row;
    int part = 0;
    std::size_t index = 0;
  };

  void renderRows(const PersonalizationSectionPresentation& shown);
  void placeRows(const std::vector<ItemRow*>& shownRows);
  void renderDeletionPrompt(const PersonalizationSectionPresentation& shown);
  std::optional<FocusSpot> spotOf(QWidget* focus) const;
  QWidget* resolve(const FocusSpot& spot) const;

  const PersonalizationSectionTexts& texts_;
  PersonalizationSectionActions actions_;
  QLineEdit* search_;
  QWidget* buttonRow_;
  QPushButton* add_;
  QPushButton* undo_;
  QLabel* error_;
  QLabel* status_;
  QPushButton* refresh_;
  QWidget* list_;
  QVBoxLayout* rows_;
  std::map<platform::Uuid, ItemRow*> rowsById_;
  std::vector<ItemRow*> order_;      // as laid out: the shown rows, then the hidden ones
  std::vector<ItemRow*> shownRows_;  // in list order
  std::optional<FocusSpot> focusSpot_;
  QPointer<QWidget> parkedFocus_;  // where the focus went when its control was disabled
  QMessageBox* dialog_ = nullptr;
  std::optional<PersonalizationDeletionPrompt> dialogPrompt_;
};

}  // namespace quorvane
