/*
 * Exercises the logits filters that mask token scores during decoding, using the small fixture
 * tokenizer's special tokens and a float16 logits array the size of its vocabulary. A banned token
 * is one whose score becomes negative infinity, and each test compares the banned ids with the set
 * the filter's rule calls for. Filters change the array they are given in place. The timestamp
 * rules depend on where the sample begins after the prompt, which the filter can find from the
 * layout of the special tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/dazivizi/core/text/LogitsFilter.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi {
namespace {

using namespace dazivizi::testing;
using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

// The tokenizer is built on first use and kept for the rest of the process, so the returned
// reference stays valid.
const SpecialTokens& special() {
  static const auto tokenizer = smallTokenizer();
  return tokenizer->specialTokens();
}

// Logits of the small vocabulary, every entry `fill` unless given.
MultiArray logitsOf(float fill, std::vector<std::pair<std::int64_t, float>> set = {}) {
  // Shape [1, 1, vocabularySize], so a flat index equals the token id.
  auto array =
      deriviz::makeMultiArray({1, 1, small::vocabularySize}, DataType::float16, Half(fill));
  for (auto [token, value] : set) array.setDoubleValue(token, value);
  return array;
}

// The ids whose score is negative infinity.
std::vector<std::int64_t> banned(const MultiArray& logits) {
  // Ids are gathered in ascending order.
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < logits.count(); ++i) {
    if (logits.doubleValue(i) == -std::numeric_limits<double>::infinity()) ids.push_back(i);
  }
  return ids;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> ids;
  for (auto i = from; i < to; ++i) ids.push_back(i);
  return ids;
}

std::vector<std::int64_t> join(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// filterLogits writes into the given array and returns a view on the same storage. The blank
// filter acts only when the token count equals its sample begin, 4 here, and then bans the space
// and end-of-text tokens; 3 or 5 tokens leave the scores untouched. The language filter bans every
// token except the listed languages.
TEST(LogitsFilterTest, SuppressionFiltersBanTheirTokens) {
  SuppressTokensFilter suppress({small::hello, small::comma});
  auto logits = logitsOf(0);
  const auto answered = suppress.filterLogits(logits, {});
  EXPECT_TRUE(answered.sharesStorageWith(logits));
  EXPECT_EQ(banned(logits), (std::vector<std::int64_t>{small::hello, small::comma}));

  SuppressBlankFilter blank(special(), 4);
  for (std::size_t count : {3u, 5u}) {
    auto untouched = logitsOf(0);
    blank.filterLogits(untouched, std::vector<std::int64_t>(count, 1));
    EXPECT_TRUE(banned(untouched).empty()) << count;
  }
  auto first = logitsOf(0);
  blank.filterLogits(first, {1, 2, 3, 4});
  EXPECT_EQ(banned(first), (std::vector<std::int64_t>{small::space, small::endOfText}));

  LanguageLogitsFilter language({small::english, small::spanish}, small::vocabularySize, 0);
  auto detect = logitsOf(0);
  language.filterLogits(detect, {});
  // Every id but the two languages ends up banned, and English keeps its score of 0.
  EXPECT_EQ(banned(detect).size(), static_cast<std::size_t>(small::vocabularySize - 2));
  EXPECT_EQ(detect.doubleValue(small::english), 0);
}

// Rows give the tokens after the 4-token prompt and the ids expected banned; each row bans
// no-timestamps. After text and a timestamp, all text below endOfText and the earlier timestamps
// are banned, so the pair can only be closed at that time or later, or the text ended. Two
// timestamps in a row ban every timestamp. In the last row the expected list covers the timestamps
// through time(12).
TEST(LogitsFilterTest, TimestampRulesKeepTimestampsPairedAndIncreasing) {
  using namespace small;
  const std::vector<std::int64_t> prompt = {startOfTranscript, english, transcribe, time(0)};
  const std::int64_t end = vocabularySize;
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> banned;
  };
  const Case cases[] = {
      {"at the sample begin only the no-timestamps token", prompt, {noTimestamps}},
      {"text then a timestamp: text and earlier timestamps", join(prompt, {hello, time(10)}),
       join(range(0, endOfText), join(range(timeBegin, time(10)), {noTimestamps}))},
      {"a closed pair: every timestamp", join(prompt, {hello, time(10), time(10)}),
       join(range(timeBegin, end), {noTimestamps})},
      {"text after a pair: timestamps below the last are banned, it may repeat",
       join(prompt, {hello, time(10), time(12), world}),
       join(range(timeBegin, time(12) + 1), {noTimestamps})},
  };
  // Sample begin 4 is the length of the prompt above.
  TimestampRulesFilter filter(special(), 4, std::nullopt, true);
  for (const auto& c : cases) {
    // The end token stays likelier than all timestamps together, so no case bans text for mass.
    auto logits = logitsOf(0, {{hello, 5.0f}, {endOfText, 5.0f}});
    filter.filterLogits(logits, c.tokens);
    auto expected = c.banned;
    // banned() returns ids in ascending order, so the expected list is sorted before comparing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(banned(logits), expected) << c.name;
  }
}

// With a previous-text prompt in front, sampleBeginFor finds the begin at 7, the length of that
// prompt, so the next token is the sample's first and only no-timestamps is banned. Tokens without
// the transcript start, language and task layout give no value, and a filter built with false as
// its last argument returns its fixed begin, 3, whatever the tokens.
TEST(LogitsFilterTest, TimestampRulesFindTheTaskAfterAPreviousTextPrompt) {
  using namespace small;
  TimestampRulesFilter filter(special(), 7, std::nullopt, true);
  const std::vector<std::int64_t> withPrompt = {
      startOfPrevious, hello, world, startOfTranscript, english, transcribe, time(0)};
  EXPECT_EQ(filter.sampleBeginFor(withPrompt), 7);
  auto logits = logitsOf(0, {{hello, 5.0f}});
  filter.filterLogits(logits, withPrompt);
  EXPECT_EQ(banned(logits), (std::vector<std::int64_t>{noTimestamps}));

  EXPECT_EQ(filter.sampleBeginFor({startOfTranscript, hello, world, transcribe}), std::nullopt);
  EXPECT_EQ(TimestampRulesFilter(special(), 3, std::nullopt, false).sampleBeginFor({1}), 3);
}

TEST(LogitsFilterTest, TimestampMassAboveTheBestTextBansText) {
  using namespace small;
  // 30 timestamps at 0.0 sum to log(30) ≈ 3.40 against a best text logit.
  struct Case {
    float bestText;
    bool textBanned;
  };
  // In log space the 30 timestamps weigh about 3.40: a best text logit of 3.0 falls below that, so
  // text is banned, and 3.5 rises above it.
  for (const auto& c : {Case{3.0f, true}, Case{3.5f, false}}) {
    // Every other token sits at -20, far enough below to add almost nothing to either side.
    auto logits = logitsOf(-20.0f, {{hello, c.bestText}});
    for (std::int64_t t = timeBegin; t < vocabularySize; ++t) logits.setDoubleValue(t, 0.0);
    EXPECT_EQ(
        TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeBegin),
        c.textBanned)
        << c.bestText;
  }
  // Equal mass is not above (strict): one timestamp against one text token of the same score.
  auto equal = logitsOf(-std::numeric_limits<float>::infinity(), {{hello, 1.0f}, {time(0), 1.0f}});
  EXPECT_FALSE(
      TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(equal, timeBegin));
}

}  // namespace
}  // namespace dazivizi
