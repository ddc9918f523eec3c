#include "platform/ml/Half.h"

#include <bit>

namespace platform::ml {

namespace {

// Shifts `value` right by `shift` bits, rounding to nearest with ties to even.
template <class U>
U shiftRoundingToEven(U value, unsigned shift) {
  const U kept = value >> shift;
  const U remainder = value & ((U{1} << shift) - U{1});
  const U halfway = U{1} << (shift - 1u);
  if (remainder > halfway || (remainder == halfway && (kept & U{1}) != 0)) return kept + U{1};
  return kept;
}

}  // namespace

std::uint16_t Half::fromFloat(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;

  if (magnitude >= 0x7f800000u) {
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    // NaN: keep the top payload bits and stay quiet.
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x03ffu));
  }
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // 65520 and above

  if (magnitude < 0x38800000u) {               // below 2^-14: a subnormal half or zero
    if (magnitude < 0x33000000u) return sign;  // below 2^-25 rounds to zero
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t significand = (magnitude & 0x007fffffu) | 0x00800000u;
    return static_cast<std::uint16_t>(sign | shiftRoundingToEven(significand, 126u - exponent));
  }

  // Normal: re-bias the exponent (127 to 15) and round the significand from 23 to 10 bits. A
  // carry out of the significand correctly bumps the exponent.
  return static_cast<std::uint16_t>(sign | shiftRoundingToEven(magnitude - 0x38000000u, 13u));
}

std::uint16_t Half::fromDouble(double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const std::uint64_t magnitude = bits & 0x7fffffffffffffffull;

  if (magnitude >= 0x7ff0000000000000ull) {
    if (magnitude == 0x7ff0000000000000ull) return sign | 0x7c00u;
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 42) & 0x03ffu));
  }
  if (magnitude >= 0x40effe0000000000ull) return sign | 0x7c00u;  // 65520 and above

  if (magnitude < 0x3f10000000000000ull) {               // below 2^-14
    if (magnitude < 0x3e60000000000000ull) return sign;  // below 2^-25 rounds to zero
    const auto exponent = static_cast<unsigned>(magnitude >> 52);
    const std::uint64_t significand = (magnitude & 0x000fffffffffffffull) | 0x0010000000000000ull;
    return static_cast<std::uint16_t>(sign | shiftRoundingToEven(significand, 1051u - exponent));
  }

  // Normal: re-bias the exponent (1023 to 15) and round the significand from 52 to 10 bits.
  return static_cast<std::uint16_t>(sign |
                                    shiftRoundingToEven(magnitude - 0x3f00000000000000ull, 42u));
}

float Half::toFloat() const {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits_ & 0x8000u) << 16;
  const std::uint32_t exponent = (bits_ >> 10) & 0x1fu;
  std::uint32_t significand = bits_ & 0x03ffu;

  if (exponent == 0x1fu) {
    return std::bit_cast<float>(sign | 0x7f800000u | (significand << 13));
  }
  if (exponent == 0) {
    if (significand == 0) return std::bit_cast<float>(sign);
    // Subnormal: normalise into a float exponent.
    std::uint32_t floatExponent = 127 - 15 + 1;
    while ((significand & 0x0400u) == 0) {
      significand <<= 1;
      --floatExponent;
    }
    significand &= 0x03ffu;
    return std::bit_cast<float>(sign | (floatExponent << 23) | (significand << 13));
  }
  return std::bit_cast<float>(sign | ((exponent + 127 - 15) << 23) | (significand << 13));
}

}  // namespace platform::ml
