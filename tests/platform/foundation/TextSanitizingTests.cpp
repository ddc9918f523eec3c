/*
 * Table-driven checks of the sanitizing helpers: the character classes, collapsing runs of
 * invisible or separator characters under a UTF-8 byte budget, and the UTF-8 length of a scalar.
 * isInvisibleOrSeparator is expected to be exactly the union of the other three classes for every
 * listed scalar.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/foundation/TextSanitizing.h"
#include "platform/foundation/UnicodeText.h"

namespace unicode = platform::unicode;

namespace {

TEST(TextSanitizingTests, CharacterClasses) {
  // Expected membership of one scalar in each class; a scalar may belong to several, as tab and
  // the bidirectional marks do.
  struct Case {
    char32_t scalar;
    bool bidirectional;
    bool separator;
    bool controlOrFormat;
  };
  const Case cases[] = {
      {U'a', false, false, false},   {U' ', false, true, false},
      {U'\t', false, true, true},  // a control that is also a line-breaking blank
      {U'\n', false, true, true},    {0x0085, false, true, true},  // NEL
      {0x00A0, false, true, false},                                // no-break space
      {0x2028, false, true, false},                                // line separator
      {0x2029, false, true, false},                                // paragraph separator
      {0x3000, false, true, false},                                // ideographic space
      {0x0000, false, false, true},  {0x007F, false, false, true},
      {0x00AD, false, false, true},  // soft hyphen
      {0x200B, false, false, true},  // zero-width space is a format character
      {0xFEFF, false, false, true},  // byte order mark
      {0x061C, true, false, true},   // Arabic letter mark
      {0x200E, true, false, true},   {0x200F, true, false, true},
      {0x202A, true, false, true},   {0x202E, true, false, true},
      {0x2066, true, false, true},   {0x2069, true, false, true},
      {0x2065, false, false, false},  // unassigned, between the two ranges
      {0x202F, false, true, false},   // narrow no-break space, right after the embeddings
      {0x00E9, false, false, false}, {0x1F600, false, false, false},
  };
  for (const auto& c : cases) {
    // Prints the code point in hex with every failure, since most of these scalars are invisible.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.scalar));
    EXPECT_EQ(unicode::isBidirectionalControl(c.scalar), c.bidirectional);
    EXPECT_EQ(unicode::isWhitespaceOrNewline(c.scalar), c.separator);
    EXPECT_EQ(unicode::isControlOrFormat(c.scalar), c.controlOrFormat);
    EXPECT_EQ(unicode::isInvisibleOrSeparator(c.scalar),
              c.bidirectional || c.separator || c.controlOrFormat);
  }
}

TEST(TextSanitizingTests, CollapsingInvisibleRuns) {
  struct Case {
    const char* name;
    std::string input;
    // The largest output size, counted in UTF-8 bytes.
    std::size_t budget;
    std::string expected;
  };
  // Output stops at the first character, or pending space, whose bytes would pass the budget, and
  // nothing after it is taken even if it would fit: with "ab\U0001F600c" and 4 the emoji would
  // need bytes 3 to 6, so "c" goes too; with "abc de" the space only goes out together with "d",
  // which needs 5 bytes.
  const Case cases[] = {
      {"runs become one space, ends trimmed", "  Text\u200E   Edit\n", 200, "Text Edit"},
      {"only invisible characters", " \t\u200F\u202A\u2066\r\n\u00AD ", 200, ""},
      {"empty", "", 200, ""},
      {"format characters inside a word split it", "Ab\u200Bcd", 200, "Ab cd"},
      {"exactly the budget", "abcd", 4, "abcd"},
      {"one byte over the budget", "abcde", 4, "abcd"},
      {"a pending space that does not fit stops the walk", "abc de", 4, "abc"},
      {"a two-byte character that would cross the budget is dropped", "abc\u00E9", 4, "abc"},
      {"what follows a dropped character is dropped too", "ab\U0001F600c", 4, "ab"},
      {"a four-byte character that fits", "a\U0001F600", 5, "a\U0001F600"},
      {"ill-formed bytes read as U+FFFD",
       "a\xFF"
       "b",
       200,
       "a\uFFFD"
       "b"},
      {"a truncated sequence reads as U+FFFD", "a\xE2\x82", 200, "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::collapsingInvisibleRuns(c.input, c.budget), c.expected);
  }
}

TEST(TextSanitizingTests, Utf8Length) {
  // Each pair straddles the last scalar of one encoding length and the first of the next.
  EXPECT_EQ(unicode::utf8Length(U'a'), 1u);
  EXPECT_EQ(unicode::utf8Length(0x07FF), 2u);
  EXPECT_EQ(unicode::utf8Length(0x0800), 3u);
  EXPECT_EQ(unicode::utf8Length(0xFFFF), 3u);
  EXPECT_EQ(unicode::utf8Length(0x10000), 4u);
}

}  // namespace
