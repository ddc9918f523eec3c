#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/dictation/LifecycleEvents.h"

namespace quorvane {

// What X11 tells of the displays: whether the server's screen saver is on (MIT-SCREEN-SAVER), and
// the DPMS power level when DPMS is present and enabled.
struct DisplayPowerReadings {
  enum class PowerLevel { on, standby, suspend, off };
  bool screenSaverOn = false;
  std::optional<PowerLevel> powerLevel;  // absent: no DPMS, or DPMS disabled
};

// The displays sleep while the screen saver runs or DPMS has them in any state but on.
bool displaysAsleep(const DisplayPowerReadings& readings);

// Turns readings into the "displays went to sleep" and "woke" events, once per change; the
// displays are taken as awake before the first reading.
class DisplaySleepTracker final {
 public:
  std::optional<LifecycleEvent> observe(const DisplayPowerReadings& readings);

 private:
  bool asleep_ = false;
};

// Watches one X display for display sleep on a thread of its own, over a connection of its own:
// the screen saver's notify events as they come, and the DPMS power level every `dpmsInterval`
// (DPMS sends no events). `handler` is called on that thread.
class X11DisplaySleepWatcher final {
 public:
  // Null when the display cannot be opened or has neither MIT-SCREEN-SAVER nor DPMS.
  static std::unique_ptr<X11DisplaySleepWatcher> start(
      const std::string& displayName, std::function<void(LifecycleEvent)> handler,
      std::chrono::milliseconds dpmsInterval = std::chrono::seconds(2));
  ~X11DisplaySleepWatcher();
  X11DisplaySleepWatcher(const X11DisplaySleepWatcher&) = delete;
  X11DisplaySleepWatcher& operator=(const X11DisplaySleepWatcher&) = delete;

  struct Connection;
  X11DisplaySleepWatcher(std::unique_ptr<Connection> connection,
                         std::function<void(LifecycleEvent)> handler,
                         std::chrono::milliseconds dpmsInterval);

 private:
  void run();

  std::unique_ptr<Connection> connection_;
  std::function<void(LifecycleEvent)> handler_;
  std::chrono::milliseconds dpmsInterval_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quorvane
