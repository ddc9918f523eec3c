/*
 * Wraps libuuid to generate and print the 16 bytes of a Uuid, and parses the 36-character form by
 * hand: dashes at 8, 13, 18 and 23, and each other pair of hex digits gives one byte.
 */
#include "platform/foundation/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

}  // namespace

Uuid Uuid::random() {
  uuid_t raw;
  uuid_generate_random(raw);
  Bytes bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Checked here rather than with uuid_parse, which wants a terminated string and would read
  // an embedded NUL as the end.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash, text[i +
  // 1] stays in range and byte ends at exactly 16.
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  // 37 bytes because uuid_unparse writes 36 characters and a terminating NUL.
  char text[37];
  uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, 36);
}

std::string Uuid::lowercaseString() const {
  char text[37];
  uuid_unparse_lower(bytes_.data(), text);
  return std::string(text, 36);
}

}  // namespace platform
