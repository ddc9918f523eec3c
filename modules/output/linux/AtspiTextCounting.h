#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

// How an application counts the length of a text handed to it on the accessibility bus
// (EditableText InsertText). The bus means characters, but the toolkits' bridges pass the number
// on in their own units: Qt's as UTF-16 code units (its string indices, which its offsets are
// too), GTK 3's as UTF-8 bytes (ATK's length, while its offsets are characters). A length
// counted in the wrong unit cuts the text short, or makes the application read past it.
enum class TextCounting { characters, utf16Units, utf8Bytes };

// From the application's toolkit name (org.a11y.atspi.Application ToolkitName). Any other
// toolkit, or none read, counts as the bus defines it: characters are never more than the
// text holds in any unit.
TextCounting textCountingOf(std::optional<std::string_view> toolkitName);

// The length of UTF-8 `text` as an application that counts this way sees it. A malformed
// sequence counts as the one replacement character it is read as.
std::int32_t textLength(std::string_view text, TextCounting counting);

}  // namespace quorvane
