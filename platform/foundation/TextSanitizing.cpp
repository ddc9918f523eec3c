/*
 * Classifies scalars as bidirectional controls, controls, format characters or white space, and
 * uses that to tidy UTF-8 text. collapsingInvisibleRuns reads the text one scalar at a time, drops
 * invisible scalars and replaces each run of them between visible text with a single space. It
 * stops before the output would exceed a byte budget, so it never cuts a scalar in half.
 */
#include "platform/foundation/TextSanitizing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "platform/foundation/UnicodeText.h"

namespace platform::unicode {

namespace {

// Reads the scalar starting at `offset` and moves `offset` past it; an ill-formed sequence
// reads as U+FFFD and is skipped as a unit.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 scalar = 0;
  U8_NEXT_OR_FFFD(bytes, offset, length, scalar);
  return static_cast<char32_t>(scalar);
}

// The byte-length thresholds here match utf8Length, which lets the budget check account for a
// scalar before it is written.
void appendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

}  // namespace

bool isBidirectionalControl(char32_t scalar) {
  return scalar == 0x061C || scalar == 0x200E || scalar == 0x200F ||
         (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
}

bool isControlOrFormat(char32_t scalar) {
  // Tests membership of the general categories Cc and Cf through their bit masks.
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

bool isInvisibleOrSeparator(char32_t scalar) {
  return isWhitespaceOrNewline(scalar) || isControlOrFormat(scalar) ||
         isBidirectionalControl(scalar);
}

std::size_t utf8Length(char32_t scalar) {
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  if (scalar < 0x10000) return 3;
  return 4;
}

std::string collapsingInvisibleRuns(std::string_view text, std::size_t maxUtf8Bytes) {
  std::string out;
  bool spacePending = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char32_t scalar = nextScalar(text, offset);
    if (isInvisibleOrSeparator(scalar)) {
      spacePending = !out.empty();
      continue;
    }
    const std::size_t needed = (spacePending ? 1 : 0) + utf8Length(scalar);
    // Output stops at the first scalar that does not fit together with its pending space; nothing
    // later is tried. Example: with a budget of 3, "ab c" gives "ab", and a budget of 0 gives "".
    if (out.size() + needed > maxUtf8Bytes) break;
    if (spacePending) {
      out.push_back(' ');
      spacePending = false;
    }
    appendUtf8(out, scalar);
  }
  return out;
}

}  // namespace platform::unicode
