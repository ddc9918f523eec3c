#pragma once

#include "platform/foundation/Clock.h"

// Absolute times: seconds since the reference date, 1 January 2001 00:00:00 UTC, as doubles.
namespace platform {

// The reference date in seconds since the Unix epoch.
inline constexpr double referenceDateUnixSeconds = 978307200.0;

// Seconds since the reference date of a moment given in seconds since the Unix epoch.
constexpr double secondsSinceReferenceDate(double secondsSinceUnixEpoch) {
  return secondsSinceUnixEpoch - referenceDateUnixSeconds;
}

// Seconds since the reference date of a wall time.
double secondsSinceReferenceDate(WallTime time);

// Seconds since the reference date of the system clock's current time.
double currentSecondsSinceReferenceDate();

}  // namespace platform
