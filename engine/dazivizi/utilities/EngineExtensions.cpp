/*
 * Text helpers for word comparison, special-token stripping and path resolution. normalized
 * lower-cases the text with ICU in UTF-16, then walks it one code point at a time to drop
 * punctuation and merge spaces. It then converts the result back to UTF-8 and trims it.
 * trimmingSpecialTokenCharacters trims only at the ends, and resolveAbsolutePath forwards to the
 * core's FileManager.
 */
#include "engine/dazivizi/utilities/EngineExtensions.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "platform/foundation/UnicodeText.h"

namespace dazivizi {

namespace {

std::u16string lowercased(const std::u16string& text) {
  if (text.empty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  // The first try uses a buffer of the input's length. Lower-casing can lengthen text, in which
  // case ICU reports overflow with the needed length, and the call is repeated once at that size.
  std::u16string result(text.size(), u'\0');
  int32_t length = u_strToLower(result.data(), static_cast<int32_t>(result.size()), text.data(),
                                static_cast<int32_t>(text.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    result.resize(static_cast<std::size_t>(length));
    length = u_strToLower(result.data(), length, text.data(), static_cast<int32_t>(text.size()), "",
                          &status);
  }
  // On failure the original text is returned, so lower-casing is best effort.
  if (U_FAILURE(status)) return text;
  result.resize(static_cast<std::size_t>(length));
  return result;
}

}  // namespace

std::string normalized(std::string_view text) {
  const std::u16string lower = lowercased(platform::unicode::toUtf16(text));
  // One pass doing, in effect, in order: "-" to space, punctuation removed, space runs joined.
  std::u16string kept;
  kept.reserve(lower.size());
  bool lastWasSpace = false;
  for (std::size_t i = 0; i < lower.size();) {
    UChar32 codePoint;
    // U16_NEXT moves i past a whole surrogate pair, so a supplementary character is tested as one
    // code point.
    U16_NEXT(lower.data(), i, lower.size(), codePoint);
    // The hyphen becomes a space before the punctuation test, so it splits words instead of
    // vanishing: "well-known" gives "well known".
    if (codePoint == u'-') codePoint = u' ';
    if (codePoint != u' ' && u_ispunct(codePoint)) continue;
    // lastWasSpace changes only for kept characters, so dropped punctuation between spaces still
    // lets them merge. For "a , b": the "," is skipped, then the second space is skipped, giving
    // "a b".
    if (codePoint == u' ' && lastWasSpace) continue;
    lastWasSpace = codePoint == u' ';
    if (U_IS_BMP(codePoint)) {
      kept.push_back(static_cast<char16_t>(codePoint));
    } else {
      kept.push_back(static_cast<char16_t>(U16_LEAD(codePoint)));
      kept.push_back(static_cast<char16_t>(U16_TRAIL(codePoint)));
    }
  }
  // Trimming removes a single leading or trailing space left by the filter, as in "- hi" → " hi" →
  // "hi".
  return platform::unicode::trimmingWhitespaceAndNewlines(platform::unicode::toUtf8(kept));
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
  const auto first = text.find_first_not_of(Constants::specialTokenCharacters);
  // An empty text, or one made only of special-token characters such as "<|>", gives an empty
  // string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(Constants::specialTokenCharacters);
  return std::string(text.substr(first, last - first + 1));
}

std::string resolveAbsolutePath(std::string_view path) {
  return deriviz::FileManager::resolveAbsolutePath(path);
}

}  // namespace dazivizi
