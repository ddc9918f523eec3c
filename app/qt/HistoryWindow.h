#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include "app/history/HistoryViewModel.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

class HistoryContentWidget;

// The History window over its model: it redraws once per turn of the event loop after the model
// changes, hands every control to a model operation, and stops playback when it is closed. It
// never loads by itself: whoever shows it reloads the model. Every decision is the model's.
class HistoryWindow final : public QWidget {
 public:
  explicit HistoryWindow(std::shared_ptr<HistoryViewModel> model, QWidget* parent = nullptr);
  ~HistoryWindow() override;

  HistoryContentWidget* content() const { return content_; }
  // Draws the model now instead of on the next turn.
  void render();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void scheduleRender();
  // The listed entry `id` while the detail pane shows it.
  const HistoryStore::Entry* shownEntry(const platform::Uuid& id) const;

  std::shared_ptr<HistoryViewModel> model_;
  HistoryContentWidget* content_;
  std::optional<HistoryViewModel::Deletion> presented_;  // what the open dialog asks about
  platform::Subscription subscription_;
  bool renderPending_ = false;
};

// Numeric date and time in hours and minutes, in the user's locale.
std::string historyDateText(HistoryStore::Timestamp time);

}  // namespace quorvane
