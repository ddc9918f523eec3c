/*
 * Implements the UTF-8 helpers by walking bytes with ICU's U8_NEXT and U8_PREV macros, which
 * report an ill-formed sequence as a negative code point, and each function decides what that
 * means: trimming stops at it, validation fails on it and conversion replaces it with U+FFFD.
 * Every length passes through checkedLength first because the macros index with int32_t. isBlank
 * is built on trimming, and the two conversions are separate loops that append one scalar at a
 * time.
 */
#include "platform/foundation/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace platform::unicode {

namespace {

// ICU indexes with int32_t.
int32_t checkedLength(std::size_t size) {
  // A string longer than INT32_MAX bytes would wrap to a negative index, so it is refused with
  // std::length_error rather than cut short.
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for the Unicode helpers");
  }
  return static_cast<int32_t>(size);
}

const uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

bool isWhitespaceOrNewline(char32_t codePoint) {
  // Tab, LF to CR and NEL are tested first because u_charType files them under Cc, not under the
  // separator categories.
  if (codePoint == 0x09 || (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85) {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(codePoint))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  const uint8_t* bytes = bytesOf(text);
  int32_t length = checkedLength(text.size());

  // An invalid sequence is no white space, so both scans stop at it and it stays.
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV steps back to the start of the previous sequence and never goes below start, so the
    // front already trimmed is not scanned again; e.g. for bytes 61 20 C2 A0 it removes C2 A0,
    // then 20, and stops at 'a' with end 1.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool isBlank(std::string_view text) {
  return trimmingWhitespaceAndNewlines(text).empty();
}

bool isValidUtf8(std::string_view text) {
  const uint8_t* bytes = bytesOf(text);
  int32_t length = checkedLength(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Both conversions put U+FFFD in place of what cannot be converted.
std::u16string toUtf16(std::string_view utf8) {
  const uint8_t* bytes = bytesOf(utf8);
  int32_t length = checkedLength(utf8.size());
  std::u16string result;
  // One UTF-16 unit per UTF-8 byte is an upper bound: a 1-byte sequence gives one unit and a
  // 4-byte one gives only two.
  result.reserve(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (U_IS_BMP(c)) {
      result.push_back(static_cast<char16_t>(c));
    } else {
      result.push_back(static_cast<char16_t>(U16_LEAD(c)));
      result.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return result;
}

std::string toUtf8(std::u16string_view utf16) {
  const char16_t* units = utf16.data();
  int32_t length = checkedLength(utf16.size());
  std::string result;
  result.reserve(utf16.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    if (U_IS_SURROGATE(c)) c = 0xFFFD;  // an unpaired half
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t size = 0;
    // After the surrogate check c is a valid scalar, which the unchecked append writes in 1 to 4
    // bytes into the U8_MAX_LENGTH buffer.
    U8_APPEND_UNSAFE(buffer, size, c);
    result.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  }
  return result;
}

}  // namespace platform::unicode
