#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/history/HistoryWindowPresentation.h"
#include "platform/foundation/Uuid.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

// What the user asks of the History window. Entry actions carry the id of the entry the detail
// pane shows.
struct HistoryWindowActions {
  std::function<void(std::string)> searchChanged;
  std::function<void()> refresh;
  std::function<void()> deleteAll;
  std::function<void()> loadMore;
  std::function<void(std::optional<platform::Uuid>)> select;
  std::function<void(platform::Uuid)> copy;
  std::function<void(platform::Uuid)> requestDelete;
  std::function<void(platform::Uuid)> reveal;
  std::function<void(platform::Uuid)> play;
  std::function<void(platform::Uuid)> retry;
  std::function<void()> confirmDeletion;  // of the deletion the dialog presents
  std::function<void()> cancelDeletion;   // whenever the dialog closes
};

// The History window's content drawn from its presentation: the search bar, the status lines,
// the list of entries beside the detail pane of the selected one, the footer, and the delete
// confirmation dialog.
class HistoryContentWidget final : public QWidget {
 public:
  explicit HistoryContentWidget(HistoryWindowActions actions, QWidget* parent = nullptr);
  ~HistoryContentWidget() override;

  void render(const HistoryWindowPresentation& shown);

  // For tests and the gallery.
  QLineEdit* searchField() const { return search_; }
  QListWidget* list() const { return list_; }
  QMessageBox* deletionDialog() const { return dialog_; }

 private:
  void renderRows(const HistoryWindowPresentation& shown);
  void renderDetail(const std::optional<HistoryEntryDetail>& detail);
  void renderDeletionPrompt(const HistoryWindowPresentation& shown);
  QWidget* makeDetail(const HistoryEntryDetail& detail);

  HistoryWindowActions actions_;
  QLineEdit* search_;
  QPushButton* deleteAll_;
  QLabel* savingOff_;
  QLabel* error_;
  QLabel* notice_;
  QListWidget* list_;
  QWidget* loading_;
  QLabel* listStatus_;
  QPushButton* loadMore_;
  QScrollArea* detailArea_;
  std::vector<HistoryWindowRow> rows_;
  std::optional<HistoryEntryDetail> detail_;
  // The detail pane's controls whose state follows the model between rebuilds.
  QPushButton* delete_ = nullptr;
  QWidget* recordingRow_ = nullptr;
  QPushButton* retry_ = nullptr;
  QMessageBox* dialog_ = nullptr;
};

}  // namespace quorvane
