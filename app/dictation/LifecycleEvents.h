#pragma once

#include <functional>

namespace quorvane {

// What the desktop tells the core about sleep, the displays, the user session and the screen
// lock. Each suspending event has its resuming counterpart.
enum class LifecycleEvent {
  willSleep,
  screensDidSleep,
  sessionDidResignActive,
  didWake,
  screensDidWake,
  sessionDidBecomeActive,
  screenLocked,
  screenUnlocked,
};

// The source of those events. `start` is called once; the handler may be called on any thread
// (the core moves the work to its main queue). The live source watches logind and the session's
// screen saver; tests use a fake.
class LifecycleEventSource {
 public:
  virtual ~LifecycleEventSource() = default;
  virtual void start(std::function<void(LifecycleEvent)> handler) = 0;
};

}  // namespace quorvane
