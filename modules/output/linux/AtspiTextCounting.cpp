#include "modules/output/linux/AtspiTextCounting.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/foundation/UnicodeText.h"

namespace quorvane {

TextCounting textCountingOf(std::optional<std::string_view> toolkitName) {
  if (toolkitName == "Qt") return TextCounting::utf16Units;
  if (toolkitName == "gtk") return TextCounting::utf8Bytes;
  return TextCounting::characters;
}

std::int32_t textLength(std::string_view text, TextCounting counting) {
  auto count = static_cast<std::int64_t>(text.size());
  if (counting != TextCounting::utf8Bytes) {
    const std::u16string units = platform::unicode::toUtf16(text);
    count = static_cast<std::int64_t>(units.size());
    // Each character beyond the Basic Multilingual Plane is a surrogate pair: count it once.
    if (counting == TextCounting::characters) {
      count -= std::ranges::count_if(
          units, [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; });
    }
  }
  // The bus carries 32-bit lengths; no transcript comes near that.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace quorvane
