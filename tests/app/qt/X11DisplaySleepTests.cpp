// Display sleep: the decision from the X server's readings, and the watcher on an X server of
// the test's own, whose screen saver the test turns on and off with xset, alone and as the
// desktop's event source starts it.
#include "app/qt/X11DisplaySleep.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDBusConnection>

#include "app/qt/LinuxLifecycleEvents.h"
#include "modules/output/linux/testing/PrivateDesktop.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Level = DisplayPowerReadings::PowerLevel;

TEST(DisplaySleepTracker, TheScreenSaverOrAnyDpmsLevelButOnIsSleepReportedOncePerChange) {
  DisplaySleepTracker tracker;
  struct Step {
    DisplayPowerReadings readings;
    std::optional<LifecycleEvent> event;
  };
  const std::vector<Step> steps{
      {{false, std::nullopt}, std::nullopt},
      {{false, Level::on}, std::nullopt},
      {{false, Level::standby}, LifecycleEvent::screensDidSleep},
      {{true, Level::off}, std::nullopt},  // still asleep
      {{true, Level::on}, std::nullopt},   // the saver still runs
      {{false, Level::on}, LifecycleEvent::screensDidWake},
      {{true, std::nullopt}, LifecycleEvent::screensDidSleep},
      {{false, std::nullopt}, LifecycleEvent::screensDidWake},
      {{false, Level::suspend}, LifecycleEvent::screensDidSleep},
      {{false, std::nullopt}, LifecycleEvent::screensDidWake},  // DPMS switched off
  };
  for (std::size_t index = 0; index < steps.size(); ++index) {
    EXPECT_EQ(tracker.observe(steps[index].readings), steps[index].event) << "step " << index;
  }
}

// The events a watcher reported, waited on with a deadline.
class Reported {
 public:
  void add(LifecycleEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool waitFor(std::vector<LifecycleEvent> expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_ == expected; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LifecycleEvent> events_;
};

bool xset(const std::string& display, const std::string& arguments) {
  return std::system(
             ("xset -display " + display + " " + arguments + " 2>/dev/null >/dev/null").c_str()) ==
         0;
}

// Points DISPLAY back at the shared server when it goes.
class DisplayRestore {
 public:
  DisplayRestore() {
    if (const char* shared = std::getenv("DISPLAY")) saved_ = shared;
  }
  ~DisplayRestore() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplayRestore(const DisplayRestore&) = delete;
  DisplayRestore& operator=(const DisplayRestore&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(X11DisplaySleepWatcherLive, TheScreenSaverTurningOnAndOffIsDisplaySleepAndWake) {
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xset";
  // A server of the test's own: its screen saver is not shared with other tests.
  testing::PrivateDesktop desktop;
  bool started = false;
  {
    DisplayRestore restore;
    started = desktop.start();
  }
  if (!started) GTEST_SKIP() << desktop.error();

  Reported reported;
  auto watcher = X11DisplaySleepWatcher::start(
      desktop.display(), [&](LifecycleEvent event) { reported.add(event); }, 100ms);
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(xset(desktop.display(), "s activate"));
  EXPECT_TRUE(reported.waitFor({LifecycleEvent::screensDidSleep}));
  ASSERT_TRUE(xset(desktop.display(), "s reset"));
  EXPECT_TRUE(reported.waitFor({LifecycleEvent::screensDidSleep, LifecycleEvent::screensDidWake}));
  // Where the server has DPMS (Xvfb has not), its power level counts the same way.
  if (xset(desktop.display(), "q | grep -q 'DPMS is'") &&
      xset(desktop.display(), "dpms force off")) {
    EXPECT_TRUE(reported.waitFor({LifecycleEvent::screensDidSleep, LifecycleEvent::screensDidWake,
                                  LifecycleEvent::screensDidSleep}));
  }
  watcher.reset();  // ends its thread
}

TEST(LinuxLifecycleEventsLive, StartingWatchesTheSessionsDisplayForSleep) {
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xset";
  testing::PrivateDesktop desktop;
  Reported reported;
  // No bus: what is heard can only come from the X server of the session, here the test's own.
  const QDBusConnection noBus(QStringLiteral("quorvane-test-no-bus"));
  LinuxLifecycleEvents source(noBus, noBus);
  {
    DisplayRestore restore;
    if (!desktop.start()) GTEST_SKIP() << desktop.error();
    source.start([&](LifecycleEvent event) { reported.add(event); });
  }
  ASSERT_TRUE(xset(desktop.display(), "s activate"));
  EXPECT_TRUE(reported.waitFor({LifecycleEvent::screensDidSleep}));
  ASSERT_TRUE(xset(desktop.display(), "s reset"));
  EXPECT_TRUE(reported.waitFor({LifecycleEvent::screensDidSleep, LifecycleEvent::screensDidWake}));
}

}  // namespace
}  // namespace quorvane
