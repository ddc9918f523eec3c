// The Escape watch on the private X server: typed through XTest by another client.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSocketNotifier>

#include "app/qt/EscapeKeyMonitors.h"
#include "modules/hotkey/linux/X11HotkeyEventTarget.h"
#include "platform/qt/QtMainExecutor.h"
#include "tests/app/qt/ViewTesting.h"

// Xlib after Qt: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each test gets two X connections: peer, a plain Xlib client that types keys through XTest, and
// events, the hotkey target the monitors listen on. A QSocketNotifier on the target's connection
// calls processPendingEvents whenever data arrives, so key presses are delivered only while the Qt
// event loop runs.
class EscapeKeyMonitorsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves peer null, and TearDown closes it only when it is set.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    peer = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    // Without XTest, typeEscape could not inject any key, so the whole fixture is skipped.
    if (peer == nullptr || !XTestQueryExtension(peer, &event, &error, &major, &minor)) {
      GTEST_SKIP() << "no XTest";
    }
    events = X11HotkeyEventTarget::open(executor);
    // Without this notifier nothing would read the target's connection, and no monitor would ever
    // hear a key.
    notifier = std::make_unique<QSocketNotifier>(events->fileDescriptor(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated,
                     [this] { events->processPendingEvents(); });
  }
  void TearDown() override {
    // Dropped first so the notifier stops watching the descriptor while events still holds it
    // open.
    notifier.reset();
    if (peer != nullptr) XCloseDisplay(peer);
  }

  // A press and then a release at CurrentTime make one full keystroke. XFlush sends both now,
  // since Xlib buffers requests and nothing else on peer would flush them.
  void typeEscape() {
    const KeyCode escape = XKeysymToKeycode(peer, XK_Escape);
    XTestFakeKeyEvent(peer, escape, True, CurrentTime);
    XTestFakeKeyEvent(peer, escape, False, CurrentTime);
    XFlush(peer);
  }

  std::shared_ptr<platform::QtMainExecutor> executor = std::make_shared<platform::QtMainExecutor>();
  std::shared_ptr<X11HotkeyEventTarget> events;
  std::unique_ptr<QSocketNotifier> notifier;
  Display* peer = nullptr;
  // Bumped by the watch's callback in each test.
  int calls = 0;
};

TEST_F(EscapeKeyMonitorsLive, EscapeElsewhereIsHeardOnceAndNotAfterRemoval) {
  EscapeKeyMonitors monitors(events);
  auto token = monitors.install([this] { ++calls; });
  ASSERT_NE(token, nullptr);
  typeEscape();
  ASSERT_TRUE(testing::waitUntil([&] { return calls == 1; }, 5s));
  monitors.remove(token);
  typeEscape();
  // The predicate is never true, so this is a plain 200 ms pause that gives a late or second
  // report time to arrive.
  testing::waitUntil([] { return false; }, 200ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(EscapeKeyMonitorsLive, EscapeInOurOwnWindowIsTakenAndCountedOnce) {
  QLineEdit field;
  int seenByField = 0;
  // Counts every key press that reaches the field and returns false, so it never takes one away
  // from it.
  struct Counter : QObject {
    int* seen;
    explicit Counter(int* s) : seen(s) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Type::KeyPress) ++*seen;
      return false;
    }
  } counter(&seenByField);
  field.installEventFilter(&counter);
  field.show();
  field.activateWindow();
  // The Escape has to be typed while our own window has the focus, or the test would only repeat
  // the first one.
  ASSERT_TRUE(testing::waitUntil([&] { return field.hasFocus(); }, 5s));

  EscapeKeyMonitors monitors(events);
  auto token = monitors.install([this] { ++calls; });
  ASSERT_NE(token, nullptr);
  typeEscape();
  ASSERT_TRUE(testing::waitUntil([&] { return calls >= 1; }, 5s));
  testing::waitUntil([] { return false; }, 200ms);
  // After the pause, a count of exactly one means the key was not reported twice.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenByField, 0) << "the field never saw the Escape";
  monitors.remove(token);
}

TEST_F(EscapeKeyMonitorsLive, EscapeWithOurMenuOpenClosesTheMenuOnly) {
  EscapeKeyMonitors monitors(events);
  auto token = monitors.install([this] { ++calls; });
  ASSERT_NE(token, nullptr);
  // Every raw Escape, counted beside the watch: when it has seen one, so has the watch.
  int rawEscapes = 0;
  // A second, raw monitor on the same key gives the test a sign that the Escape has been processed
  // at all.
  const auto raw = events->addKeyPressMonitor(XK_Escape, [&] { ++rawEscapes; });
  ASSERT_TRUE(raw);

  QMenu menu;
  menu.addAction(QStringLiteral("Start Hands-Free Dictation"));
  menu.popup(QPoint(200, 200));
  // Waiting until Qt counts the menu as its active popup makes sure the Escape is typed with the
  // menu open.
  ASSERT_TRUE(testing::waitUntil([&] { return QApplication::activePopupWidget() == &menu; }, 5s));
  typeEscape();
  // Waiting on rawEscapes as well shows the key was handled, so calls staying at 0 is not just
  // delay.
  ASSERT_TRUE(testing::waitUntil([&] { return !menu.isVisible() && rawEscapes == 1; }, 5s));
  EXPECT_EQ(calls, 0) << "the Escape closed the menu and nothing else";

  // The next Escape, with no menu open, is the dictation's again.
  typeEscape();
  // The wait is on the raw count, and calls is read after it, as the comment above allows.
  ASSERT_TRUE(testing::waitUntil([&] { return rawEscapes == 2; }, 5s));
  EXPECT_EQ(calls, 1);
  // Both monitors are removed before events and monitors go.
  events->removeKeyPressMonitor(*raw);
  monitors.remove(token);
}

}  // namespace
}  // namespace quorvane
