#pragma once

#include <chrono>
#include <optional>

namespace quorvane::atspi {

// What the accessibility thread does at times of its own choosing, as far as it is due at all:
// opening a lost bus again (only while there is none), reading the launcher's IsEnabled again
// (only with a session bus to ask) and registering the events again (only on a bus whose
// registry has not taken them).
struct WakeSchedule {
  using TimePoint = std::chrono::steady_clock::time_point;

  bool busOpen = false;
  bool sessionOpen = false;
  bool registered = false;
  TimePoint nextAttempt;
  TimePoint nextEnabledRead;
  TimePoint nextRegistration;
};

// When the thread has to wake by itself next: the earliest time of what is due. Nothing when
// nothing is: the thread then sleeps until work, an event or the stop signal wakes it. A time of
// something that is not due never counts, however far in the past it lies.
std::optional<WakeSchedule::TimePoint> nextWake(const WakeSchedule& schedule);

}  // namespace quorvane::atspi
