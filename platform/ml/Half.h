#pragma once

#include <cstdint>

namespace platform::ml {

// IEEE 754 binary16. Conversions from float round to nearest, ties to even; values beyond the
// largest half (65504) round to infinity once they reach 65520, as the hardware does.
class Half {
 public:
  constexpr Half() = default;
  explicit Half(float value) : bits_(fromFloat(value)) {}
  // Rounded once, straight from the double: going through float first would round twice.
  explicit Half(double value) : bits_(fromDouble(value)) {}
  static constexpr Half fromBits(std::uint16_t bits) {
    Half half;
    half.bits_ = bits;
    return half;
  }

  std::uint16_t bits() const { return bits_; }
  float toFloat() const;
  explicit operator float() const { return toFloat(); }

  bool isNaN() const { return (bits_ & 0x7c00u) == 0x7c00u && (bits_ & 0x03ffu) != 0; }
  bool isInfinite() const { return (bits_ & 0x7fffu) == 0x7c00u; }

  static constexpr Half infinity() { return fromBits(0x7c00); }
  static constexpr Half negativeInfinity() { return fromBits(0xfc00); }
  static constexpr Half greatestFiniteMagnitude() { return fromBits(0x7bff); }

  // Numeric equality: NaN equals nothing, +0 equals -0.
  friend bool operator==(Half a, Half b) { return a.toFloat() == b.toFloat(); }

 private:
  static std::uint16_t fromFloat(float value);
  static std::uint16_t fromDouble(double value);

  std::uint16_t bits_ = 0;
};

}  // namespace platform::ml
