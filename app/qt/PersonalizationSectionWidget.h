#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QWidget>

#include "app/editors/PersonalizationSectionPresentation.h"
#include "platform/foundation/Uuid.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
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
// Rows are kept by item identity and drawn in place, and only the rows in view have widgets, so
// that a search in a long list costs what the view shows; the keyboard focus stays where it is. A
// control that loses the focus because the section is disabled while its model works gets it back
// when the section is enabled again, as long as the user has not put it elsewhere meanwhile; when
// its row has gone, the same control of the row that took its place gets it. Meanwhile the section
// itself holds the focus.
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
  // The row drawn for a listed item; null while it is out of view.
  QWidget* rowOf(const platform::Uuid& id) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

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

  struct RowHeights {
    int oneLine;
    int twoLines;
    int chrome;  // the width that the checkbox and the buttons take
  };
  static constexpr int kListMargin = 6;

  void renderRows(const PersonalizationSectionPresentation& shown);
  // Works out where every shown row goes, then places those in view.
  void layOutRows();
  void placeRows();
  ItemRow* rowAt(std::size_t index);
  int rowHeight(const PersonalizationSectionRow& row, int width);
  void renderDeletionPrompt(const PersonalizationSectionPresentation& shown);
  std::optional<FocusSpot> spotOf(QWidget* focus) const;
  QWidget* resolve(const FocusSpot& spot);

  const PersonalizationSectionTexts& texts_;
  PersonalizationSectionActions actions_;
  QLineEdit* search_;
  QWidget* buttonRow_;
  QPushButton* add_;
  QPushButton* undo_;
  QLabel* error_;
  QLabel* status_;
  QPushButton* refresh_;
  QScrollArea* scroll_;
  QWidget* list_;
  std::vector<PersonalizationSectionRow> shown_;  // in list order
  std::map<platform::Uuid, std::size_t> indexOf_;
  std::vector<int> tops_;                        // of each shown row, and the end of the last
  std::map<platform::Uuid, ItemRow*> rowsById_;  // the rows that have widgets
  std::optional<RowHeights> rowHeights_;
  std::unordered_map<std::string, int> advances_;  // the width of each detail on one line
  std::optional<FocusSpot> focusSpot_;
  QMessageBox* dialog_ = nullptr;
  std::optional<PersonalizationDeletionPrompt> dialogPrompt_;
};

}  // namespace quorvane
