/*
 * Converts a wall time to seconds since the reference date, via seconds since the Unix epoch.
 */
#include "platform/foundation/ReferenceDate.h"

namespace platform {

double secondsSinceReferenceDate(WallTime time) {
  return secondsSinceReferenceDate(std::chrono::duration<double>(time.time_since_epoch()).count());
}

double currentSecondsSinceReferenceDate() {
  return secondsSinceReferenceDate(std::chrono::system_clock::now());
}

}  // namespace platform
