/*
 * Two clocks behind one interface: SystemClock reads the system wall clock and the boot-time
 * counter, while VirtualClock reports a ManualExecutor's elapsed virtual time as uptime and adds
 * it to a fixed wall start.
 */
#include "platform/foundation/Clock.h"

#include <time.h>

#include "platform/foundation/ManualExecutor.h"

namespace platform {

WallTime SystemClock::now() const {
  return std::chrono::system_clock::now();
}

Duration SystemClock::uptime() const {
  // CLOCK_BOOTTIME keeps counting through suspend, like the system uptime.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

VirtualClock::VirtualClock(std::shared_ptr<const ManualExecutor> executor, WallTime wallStart)
    : executor_(std::move(executor)), wallStart_(wallStart) {}

WallTime VirtualClock::now() const {
  // The executor's nanosecond count is cast to system_clock's own tick, which drops precision
  // wherever that tick is coarser.
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(executor_->now());
}

Duration VirtualClock::uptime() const {
  return executor_->now();
}

}  // namespace platform
