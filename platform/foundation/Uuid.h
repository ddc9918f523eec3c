#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID.
  static Uuid random();
  // Reads the canonical 8-4-4-4-12 hexadecimal form, either case. Anything else is absent.
  static std::optional<Uuid> parse(std::string_view text);

  // Canonical text in upper case, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;
  // Canonical text in lower case.
  std::string lowercaseString() const;

  const Bytes& bytes() const { return bytes_; }
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform
