/*
 * Checks the text-matching helpers in platform::unicode against fixed cases: line-break detection,
 * whitespace collapsing, case- and diacritic-folding comparison keys, NFC composition, grapheme
 * counting, word boundaries and folded substring search. The word-boundary flags are also compared
 * with ICU's own regex "\b" search, so the two must keep agreeing on every sample text.
 */
#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <string>
#include <vector>

#include "platform/foundation/TextMatching.h"

namespace unicode = platform::unicode;

namespace {

// One input and the output a helper is expected to give for it, shared by the table-driven tests.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(TextMatching, LineBreaksAreTheStandardSet) {
  for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) {
    EXPECT_TRUE(unicode::isLineBreak(c)) << static_cast<unsigned>(c);
  }
  // Tab, space and no-break space are blanks, not line breaks.
  for (char32_t c : {U'\t', U' ', U'\u00A0'}) EXPECT_FALSE(unicode::isLineBreak(c));
  EXPECT_TRUE(unicode::containsLineBreak("two\u2028lines"));
  EXPECT_FALSE(unicode::containsLineBreak("tab\tinside"));
}

TEST(TextMatching, CollapsingJoinsPiecesWithSingleSpaces) {
  const std::vector<TextCase> cases = {
      {"  sign \t off  ", "sign off"},
      {"a\u00A0\u00A0b\nc", "a b c"},
      {" \t ", ""},
      {"one", "one"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unicode::collapsingSpacesAndLineBreaks(c.input), c.expected) << c.input;
}

TEST(TextMatching, ComparisonKeysFoldCaseAndDiacriticsButNotWidth) {
  const std::vector<TextCase> cases = {
      {"Café", "cafe"},
      {"CAFE", "cafe"},
      {"cafe\u0301", "cafe"},
      {"Ça Va", "ca va"},
      {"Straße", "strasse"},
      {"\uFF21\uFF22\uFF23", "\uFF41\uFF42\uFF43"},  // full-width stays full-width
      {"\u0301\u0300", ""},
      {"İstanbul", "istanbul"},
      {"Ελλάδα", "ελλαδα"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::comparisonKey(c.input), c.expected) << c.input;
  // A full-width letter keeps a key different from its ASCII twin, so width folding must stay off.
  EXPECT_NE(unicode::comparisonKey("\uFF21BC"), unicode::comparisonKey("ABC"));
}

TEST(TextMatching, CompositionAndGraphemes) {
  EXPECT_EQ(unicode::composedNFC("e\u0301"), "\u00E9");
  EXPECT_EQ(unicode::graphemeCount("e\u0301te\u0301"), 3u);
  EXPECT_EQ(unicode::graphemeCount("\U0001F1EB\U0001F1F7!"), 2u);
  EXPECT_EQ(unicode::graphemeCount(""), 0u);
  EXPECT_EQ(unicode::lastGrapheme("hello."), ".");
  EXPECT_EQ(unicode::lastGrapheme("hello.\u0301"), ".\u0301");
  EXPECT_EQ(unicode::lastGrapheme(""), "");
}

TEST(TextMatching, WordBoundariesFollowUnicodeWordRules) {
  // The flags hold one entry per UTF-16 unit plus one for the end, true where a boundary falls:
  // here 0, 3 after "new", 4, 8 after "york", 9, 10 and 15, the text's length.
  std::vector<bool> flags = unicode::wordBoundaryFlags(u"new york, don't");
  std::vector<int> boundaries;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) boundaries.push_back(static_cast<int>(i));
  }
  // "don't" is one word; the comma stands alone.
  EXPECT_EQ(boundaries, (std::vector<int>{0, 3, 4, 8, 9, 10, 15}));
  // An empty text still has its one end boundary.
  EXPECT_EQ(unicode::wordBoundaryFlags(u""), std::vector<bool>{true});
}

// The boundaries are those that "\b" finds in ICU's regular expressions with Unicode word rules.
TEST(TextMatching, WordBoundariesAgreeWithUnicodeRegexBoundaries) {
  const std::vector<std::u16string> texts = {
      u"New York's 3.5 million, e.g. caf\u00E9\u0301s!",
      u"\u65E5\u672C\u8A9E\u306E\u6587 and \U0001F600 x",
      u"  tabs\tand\nlines\u2028here  ",
      u"don't-stop_now 12,000.5",
      u"\u0301leading mark",
  };
  for (const auto& text : texts) {
    UErrorCode status = U_ZERO_ERROR;
    // UREGEX_UWORD makes "\b" follow Unicode word-break rules rather than the simple
    // word-character test.
    icu::RegexMatcher matcher(u"\\b", UREGEX_UWORD, status);
    ASSERT_TRUE(U_SUCCESS(status));
    // A read-only alias of the test's UTF-16 buffer, so regex offsets are in UTF-16 units, the
    // units the flags are indexed by.
    icu::UnicodeString input(false, reinterpret_cast<const UChar*>(text.data()),
                             static_cast<int32_t>(text.size()));
    matcher.reset(input);
    // Sized one past the text so a boundary the regex finds at the very end has a slot.
    std::vector<bool> expected(text.size() + 1, false);
    while (matcher.find()) expected[static_cast<std::size_t>(matcher.start(status))] = true;
    EXPECT_EQ(unicode::wordBoundaryFlags(text), expected);
  }
}

TEST(TextMatching, FoldedSearchMatchesWholeClusters) {
  using Match = unicode::FoldedText::Match;
  unicode::FoldedText text(u"Caf\u00E9 CAFE cafe\u0301");
  std::u16string needle = unicode::foldedForSearch("café");
  EXPECT_EQ(needle, u"cafe");
  // find gives the first match starting at or after its offset, so from 1 the first "Café" is
  // skipped and from 11 nothing is left; an empty needle never matches.
  EXPECT_EQ(text.find(needle, 0), (Match{0, 4}));
  EXPECT_EQ(text.find(needle, 1), (Match{5, 9}));
  EXPECT_EQ(text.find(needle, 6), (Match{10, 14}));
  EXPECT_EQ(text.originalOffset(14), 15);  // the decomposed é is one cluster of two units
  EXPECT_FALSE(text.find(needle, 11));
  EXPECT_FALSE(text.find(u"", 0));

  // A needle ending inside a cluster's fold does not match it: "s" is not found in "ß".
  unicode::FoldedText sharp(u"Stra\u00DFe");
  EXPECT_EQ(sharp.find(unicode::foldedForSearch("strasse"), 0), (Match{0, 6}));
  EXPECT_FALSE(sharp.find(unicode::foldedForSearch("stras"), 0));
}

}  // namespace
