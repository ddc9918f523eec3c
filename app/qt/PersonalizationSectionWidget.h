#pragma once

#include <functional>
#include <string>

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
  std::function<void()> confirmDeletion;  // of the item the dialog presents
  std::function<void()> cancelDeletion;   // whenever the dialog closes
};

// The Dictionary or Snippets section of the Settings window, drawn from its presentation: a
// description, the search field, the button row, the error and status lines, the list of items
// and the footer, and the confirmation dialog for deleting an enabled item.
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

 private:
  void renderRows(const PersonalizationSectionPresentation& shown);
  void renderDeletionPrompt(const PersonalizationSectionPresentation& shown);

  const PersonalizationSectionTexts& texts_;
  PersonalizationSectionActions actions_;
  QLineEdit* search_;
  QWidget* buttonRow_;
  QPushButton* add_;
  QPushButton* undo_;
  QLabel* error_;
  QLabel* status_;
  QWidget* list_;
  QVBoxLayout* rows_;
  QMessageBox* dialog_ = nullptr;
};

}  // namespace quorvane
