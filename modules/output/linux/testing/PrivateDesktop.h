#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quorvane::testing {

// An X server of its own (Xvfb) with a small EWMH window manager (openbox), so that a live test
// owns the keyboard focus and the active window: tests running at the same time on other servers
// cannot take them. Starting it points DISPLAY at it for this process and its children.
class PrivateDesktop {
 public:
  PrivateDesktop() = default;
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  // False, with the reason in error(), when Xvfb or openbox is missing or does not come up in
  // time.
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For a live test program's main(): starts only where the test services gave a display, and
  // says on standard error why a start failed.
  bool startWhereADisplayIs();
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // Presses or releases the left Shift key on the display of DISPLAY, as a user holding it would;
  // false without a display or XTest.
  static bool setShiftHeld(bool held);

 private:
  pid_t server_ = -1;
  pid_t windowManager_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace quorvane::testing
