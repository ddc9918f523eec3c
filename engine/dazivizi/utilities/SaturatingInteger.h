#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace dazivizi {

// A floating-point value as an integer, truncated toward zero and saturated at the ends of the
// 64-bit range rather than left to an undefined conversion; NaN gives 0.
inline std::int64_t saturatingInteger(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 0x1p63;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace dazivizi
