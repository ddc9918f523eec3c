#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Rules for turning outside text (window titles, application names, identifiers) into text that
// is safe to show or store: no invisible or direction-changing characters, no runs of blanks,
// and byte budgets that never cut a character in two. Texts are UTF-8; an ill-formed sequence
// is read as U+FFFD.
namespace platform::unicode {

// The bidirectional formatting controls: U+061C, U+200E, U+200F, U+202A to U+202E and
// U+2066 to U+2069.
bool isBidirectionalControl(char32_t scalar);

// Control and format characters: general categories Cc and Cf.
bool isControlOrFormat(char32_t scalar);

// Anything that shows as a blank or not at all: white space and line breaks
// (isWhitespaceOrNewline: general category Z, U+0009 to U+000D and U+0085), control and format
// characters, and the bidirectional controls.
bool isInvisibleOrSeparator(char32_t scalar);

// The number of bytes `scalar` takes in UTF-8 (1 to 4).
std::size_t utf8Length(char32_t scalar);

// `text` with every run of invisible characters and separators turned into one space, none at
// either end, holding at most `maxUtf8Bytes` bytes. The walk stops at the first character that
// would not fit with its pending space: it and everything after it are dropped, even characters
// that would still fit, so what is kept is always a prefix of the visible text.
std::string collapsingInvisibleRuns(std::string_view text, std::size_t maxUtf8Bytes);

}  // namespace platform::unicode
