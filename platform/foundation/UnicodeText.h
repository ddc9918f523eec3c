#pragma once

#include <string>
#include <string_view>

// Unicode text helpers on ICU. Texts are UTF-8 std::string throughout the code base.
namespace platform::unicode {

// White space and line breaks, the one class every trimming and splitting of text uses: every
// character of general category Z (space, line and paragraph separators, the no-break space
// included), tab, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t codePoint);

// `text` without white space and line breaks at either end; interior ones stay. Invalid UTF-8 is
// kept as it is.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Whether `text` is empty or only white space and line breaks.
bool isBlank(std::string_view text);

bool isValidUtf8(std::string_view text);

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace platform::unicode
