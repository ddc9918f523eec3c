#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvane {

// A set of modifier keys as one unsigned 64-bit bit set. The bit values are fixed across the
// application: shortcuts are built from them and flag changes are reported in them.
class ModifierFlags {
 public:
  constexpr ModifierFlags() = default;
  constexpr explicit ModifierFlags(std::uint64_t rawValue) : rawValue_(rawValue) {}

  static constexpr ModifierFlags shift() { return ModifierFlags(0x20000); }
  static constexpr ModifierFlags control() { return ModifierFlags(0x40000); }
  static constexpr ModifierFlags option() { return ModifierFlags(0x80000); }
  static constexpr ModifierFlags command() { return ModifierFlags(0x100000); }
  static constexpr ModifierFlags function() { return ModifierFlags(0x800000); }

  constexpr std::uint64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  // True when every bit of `other` is set here.
  constexpr bool contains(ModifierFlags other) const {
    return (rawValue_ & other.rawValue_) == other.rawValue_;
  }

  friend constexpr ModifierFlags operator|(ModifierFlags a, ModifierFlags b) {
    return ModifierFlags(a.rawValue_ | b.rawValue_);
  }
  friend constexpr ModifierFlags operator&(ModifierFlags a, ModifierFlags b) {
    return ModifierFlags(a.rawValue_ & b.rawValue_);
  }
  constexpr ModifierFlags& operator|=(ModifierFlags other) {
    rawValue_ |= other.rawValue_;
    return *this;
  }
  friend constexpr bool operator==(ModifierFlags, ModifierFlags) = default;

 private:
  std::uint64_t rawValue_ = 0;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::ModifierFlags> {
  std::size_t operator()(quorvane::ModifierFlags flags) const noexcept {
    return std::hash<std::uint64_t>{}(flags.rawValue());
  }
};
