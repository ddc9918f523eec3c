/*
 * Collects each task's time only when its condition holds, and returns the earliest.
 */
#include "modules/output/linux/AtspiWakeSchedule.h"

#include <array>
#include <utility>

namespace quorvane::atspi {

std::optional<WakeSchedule::TimePoint> nextWake(const WakeSchedule& schedule) {
  const std::array<std::pair<bool, WakeSchedule::TimePoint>, 3> due{{
      {!schedule.busOpen, schedule.nextAttempt},
      {schedule.sessionOpen, schedule.nextEnabledRead},
      {schedule.busOpen && !schedule.registered, schedule.nextRegistration},
  }};
  std::optional<WakeSchedule::TimePoint> earliest;
  // A time that is not due is skipped entirely, whatever value it holds.
  for (const auto& [isDue, at] : due) {
    if (isDue && (!earliest || at < *earliest)) earliest = at;
  }
  return earliest;
}

}  // namespace quorvane::atspi
