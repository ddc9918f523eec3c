#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QWidget>

#include "app/history/HistoryViewModel.h"
#include "app/qt/HistoryWindow.h"
#include "app/qt/PersonalizationSettingsView.h"
#include "modules/history/testing/HistoryBulkFill.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/FakePasteboard.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/qt/QtMainExecutor.h"

namespace quorvane::testing {

// One application per test program: on the private X server when there is one, otherwise
// offscreen. Desktop settings stay in memory.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[13] = "app_qt_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Turns the event loop until `done` holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > deadline.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // As the event loop would: widgets let go of with deleteLater() are gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// A key pressed and released over `target`, as the keyboard delivers it to the focused widget.
inline void pressKey(QWidget* target, Qt::Key key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &release);
}

// One notch of the mouse wheel towards the user (scrolling down) over the centre of `target`,
// delivered as the application delivers a turn from the window system: to the widget under the
// pointer, then to each parent in turn while the one before ignored it. (A wheel event sent from
// code goes to its receiver alone.)
inline void turnWheel(QWidget* target) {
  QPointF local = QRectF(target->rect()).center();
  const QPointF global = target->mapToGlobal(local);
  for (QWidget* widget = target; widget; widget = widget->parentWidget()) {
    QWheelEvent wheel(local, global, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    const bool handled = QApplication::sendEvent(widget, &wheel);
    if ((handled && wheel.isAccepted()) || widget->isWindow()) return;
    local += widget->pos();
  }
}

// The first visible widget of its kind below `root` that shows `text`.
template <class Widget>
Widget* visibleWithText(QWidget& root, const std::string& text) {
  for (Widget* widget : root.findChildren<Widget*>()) {
    if (widget->isVisible() && widget->text().toStdString() == text) return widget;
  }
  return nullptr;
}

// The dictionary section over a store in a temporary folder, on the live main loop.
class DictionaryViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = folder / "dictionary.json";
    model = makeDictionaryEditorModel({executor, background}, nullptr,
                                      [path] { return std::make_shared<DictionaryStore>(path); });
    view = std::make_unique<DictionarySettingsView>(model);
    view->resize(560, 460);
  }

  std::string document() const {
    return std::filesystem::exists(folder / "dictionary.json")
               ? platform::testing::readFile(folder / "dictionary.json")
               : std::string();
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::QtMainExecutor> executor = std::make_shared<platform::QtMainExecutor>();
  std::shared_ptr<platform::ThreadPoolQueue> background =
      std::make_shared<platform::ThreadPoolQueue>(1);
  std::shared_ptr<DictionaryEditorModel> model;
  std::unique_ptr<DictionarySettingsView> view;
};

// A player that only says whether it plays.
class FlagPlayer final : public RecordingPlayer {
 public:
  explicit FlagPlayer(std::shared_ptr<bool> playing) : playing_(std::move(playing)) {}
  bool play() override { return *playing_ = true; }
  void stop() override { *playing_ = false; }

 private:
  std::shared_ptr<bool> playing_;
};

// The History window over a store in a temporary folder holding entries in several scripts,
// each with its recording kept, on the live main loop.
class HistoryWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder / "recordings");
    std::vector<HistoryStore::Draft> drafts;
    const char* texts[] = {"Grüße aus Zürich", "明日の会議は午後三時からです。",
                           "Please send the quarterly report", "Ευχαριστώ πολύ"};
    double createdAt = 1'800'000'000;
    for (const char* text : texts) {
      auto draft = makeDraft(createdAt--, text);
      draft.retryOf.reset();
      platform::testing::writeFile(folder / "recordings" / *draft.recordingFilename, "RIFF");
      drafts.push_back(std::move(draft));
    }
    makeFilledHistoryStore(folder / "history.sqlite3", drafts);
    const auto database = folder / "history.sqlite3";
    model = HistoryViewModel::create(
        {{executor, background},
         std::make_shared<platform::SystemClock>(),
         pasteboard,
         [this](const std::filesystem::path&) -> std::unique_ptr<RecordingPlayer> {
           return std::make_unique<FlagPlayer>(playing);
         },
         nullptr},
        [database] { return std::make_shared<HistoryStore>(database); }, folder / "recordings",
        [] { return true; }, nullptr);
    window = std::make_unique<HistoryWindow>(model);
  }

  // What the list shows, top to bottom.
  std::vector<std::string> listedTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : model->entries()) texts.push_back(entry.finalText());
    return texts;
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::QtMainExecutor> executor = std::make_shared<platform::QtMainExecutor>();
  std::shared_ptr<platform::ThreadPoolQueue> background =
      std::make_shared<platform::ThreadPoolQueue>(1);
  std::shared_ptr<platform::testing::FakePasteboard> pasteboard =
      std::make_shared<platform::testing::FakePasteboard>();
  std::shared_ptr<bool> playing = std::make_shared<bool>(false);
  std::shared_ptr<HistoryViewModel> model;
  std::unique_ptr<HistoryWindow> window;
};

}  // namespace quorvane::testing
