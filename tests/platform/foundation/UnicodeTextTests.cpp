/*
 * Checks trimming, blank detection, the whitespace class, and UTF-8 validation and conversion in
 * platform::unicode. Trimming removes only whitespace and line breaks at the two ends, leaving
 * interior runs, format characters and ill-formed bytes as they are.
 */
#include "platform/foundation/UnicodeText.h"

#include <gtest/gtest.h>

namespace platform::unicode {
namespace {

TEST(UnicodeTextTests, TrimsWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r", ""},
      {"\n  hello world \n", "hello world"},
      {"\u2028line\u2029", "line"},
      {"\u00A0nbsp\u00A0", "nbsp"},
      {"\u0085\u3000ideographic\u3000", "ideographic"},
      {"a \u00A0 b", "a \u00A0 b"},
      {"\u00A0\tnew  york\r\n", "new  york"},
      {" \u2028 ", ""},
      {"a", "a"},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // a format character
      {" \xFF bad \xC3", "\xFF bad \xC3"},                   // invalid bytes stay
      {"\xE2\x80 x", "\xE2\x80 x"},                          // truncated sequence is kept
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines(text), trimmed) << text;
    // A text is blank exactly when trimming leaves nothing, so both are checked from the same
    // table.
    EXPECT_EQ(isBlank(text), trimmed.empty()) << text;
  }
}

TEST(UnicodeTextTests, WhiteSpaceIsCategoryZTabsAndLineBreaks) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u2003',
                     U'\u2028', U'\u2029', U'\u3000'}) {
    EXPECT_TRUE(isWhitespaceOrNewline(c)) << static_cast<int>(c);
  }
  // Zero-width space, a combining mark, the byte order mark, NUL and a value above the Unicode
  // range are all excluded.
  for (char32_t c : {U'a', U'.', U'\u200B', U'\u0301', U'\uFEFF', U'\0', char32_t{0x110000}}) {
    EXPECT_FALSE(isWhitespaceOrNewline(c)) << static_cast<int>(c);
  }
}

TEST(UnicodeTextTests, ValidatesAndConvertsUtf8) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
  EXPECT_EQ(toUtf16("h\xC3\xA9\xF0\x9F\x98\x80"), u"h\u00E9\U0001F600");
  EXPECT_EQ(toUtf8(u"h\u00E9\U0001F600"), "h\xC3\xA9\xF0\x9F\x98\x80");
  // Conversion does not fail on ill-formed input: an invalid byte or a lone surrogate each becomes
  // one replacement character.
  EXPECT_EQ(toUtf16("a\xFF"), u"a\uFFFD");
  EXPECT_EQ(toUtf8(std::u16string{u'a', char16_t{0xD800}}), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform::unicode
