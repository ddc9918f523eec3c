#pragma once

#include <string>
#include <string_view>

// Unicode text helpers on ICU. Texts are UTF-8 std::string throughout the code base.
namespace platform::unicode {

// The Unicode White_Space property (spaces, tabs, line and paragraph separators, NEL, ...).
bool isWhitespaceOrNewline(char32_t codePoint);

// `text` without white space and line breaks at either end. Invalid UTF-8 is kept as it is.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

bool isValidUtf8(std::string_view text);

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace platform::unicode
