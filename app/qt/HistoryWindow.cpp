/*
 * Connects a HistoryViewModel to a HistoryContentWidget. Each user action is forwarded as a model
 * call, and model changes are redrawn by building a presentation from the model and passing it to
 * the widget. Changes are merged into one render on the next event-loop turn. presented_ holds the
 * deletion the open dialog asks about: it is taken from the model when that deletion first appears
 * and kept until cancelDeletion clears it.
 */
#include "app/qt/HistoryWindow.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

#include "app/history/HistoryWindowPresentation.h"
#include "app/qt/HistoryContentWidget.h"

namespace quorvane {

std::string historyDateText(HistoryStore::Timestamp time) {
  // count() is scaled by 1000, so the timestamp is read as seconds. For example, 12.3456 becomes
  // 12345.6 and floors to 12345 milliseconds.
  const double milliseconds = std::floor(time.time_since_epoch().count() * 1000);
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds)).toLocalTime();
  return QLocale().toString(local, QLocale::ShortFormat).toStdString();
}

HistoryWindow::HistoryWindow(std::shared_ptr<HistoryViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  HistoryWindowActions actions{
      .searchChanged = [this](std::string text) { model_->setSearchText(std::move(text)); },
      .refresh = [this] { model_->start(model_->reload()); },
      .deleteAll = [this] { model_->requestDeleteAll(); },
      .loadMore = [this] { model_->start(model_->loadMore()); },
      .select = [this](std::optional<platform::Uuid> id) { model_->setSelectedID(id); },
      .copy =
          [this](platform::Uuid id) {
            // Entry actions run only while the selected entry still has this id, so a click meant
            // for an entry that is no longer selected is dropped.
            if (const auto* entry = shownEntry(id)) model_->copy(*entry);
          },
      .requestDelete =
          [this](platform::Uuid id) {
            if (const auto* entry = shownEntry(id)) model_->requestDelete(*entry);
          },
      .reveal =
          [this](platform::Uuid id) {
            if (const auto* entry = shownEntry(id)) model_->reveal(*entry);
          },
      .play =
          [this](platform::Uuid id) {
            if (const auto* entry = shownEntry(id)) model_->play(*entry);
          },
      .retry =
          [this](platform::Uuid id) {
            if (const auto* entry = shownEntry(id)) model_->start(model_->retry(*entry));
          },
      .confirmDeletion =
          [this] {
            // Confirms the deletion captured when the dialog opened, even if the model's pending
            // deletion has changed since then.
            if (presented_) model_->start(model_->confirmDeletion(*presented_));
          },
      .cancelDeletion =
          [this] {
            presented_.reset();
            model_->cancelDeletion();
          },
  };
  setWindowTitle(QString::fromUtf8(history_window_texts::title.data(),
                                   static_cast<qsizetype>(history_window_texts::title.size())));
  content_ = new HistoryContentWidget(std::move(actions), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  resize(960, 600);
  subscription_ = model_->objectWillChange().connect([this] { scheduleRender(); });
  // Renders right away so the window is drawn before any change arrives.
  render();
}

HistoryWindow::~HistoryWindow() = default;

const HistoryStore::Entry* HistoryWindow::shownEntry(const platform::Uuid& id) const {
  const auto* entry = model_->selectedEntry();
  return entry && entry->id() == id ? entry : nullptr;
}

void HistoryWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Closed, not minimised: a recording that plays stops.
  if (!isMinimized()) model_->stopPlayback();
}

void HistoryWindow::scheduleRender() {
  // A change is announced before it is stored: draw on the next turn, once per turn.
  if (renderPending_) return;
  renderPending_ = true;
  // The timer has this window as its context, so a render still pending when the window is
  // destroyed never runs.
  QTimer::singleShot(0, this, [this] { render(); });
}

void HistoryWindow::render() {
  // Cleared first, so a change announced during this render schedules another one.
  renderPending_ = false;
  if (!presented_ && model_->pendingDeletion()) presented_ = model_->pendingDeletion();
  content_->render(presentation(*model_, historyDateText));
}

}  // namespace quorvane
