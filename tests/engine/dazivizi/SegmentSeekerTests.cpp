/*
 * Drives SegmentSeeker::findSeekPointAndSegments with hand-built DecodingResult windows. Each case
 * checks where the next seek lands and how the tokens are cut into timed segments. The helper
 * window fills the per-token fields with predictable values. The helper cut runs the seeker from a
 * fixed seek of 480000 samples at 16000 samples per second, so every time is offset by 30 s. Cases
 * cover timestamp pairs, windows without pairs, silence skipping, the window figures copied onto
 * segments and mismatched input lists.
 */
#include <gtest/gtest.h>

#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"

namespace dazivizi {
namespace {

constexpr std::int64_t kTime = 50364;  // "<|0.00|>" of the full vocabulary
constexpr std::int64_t kEnd = 50257;
// Timestamp tokens step by 0.02 s, so hundredths are halved: t(240) is kTime + 120 and reads as
// 2.40 s.
constexpr std::int64_t t(int hundredths) {
  return kTime + hundredths / 2;
}

// Log probabilities fall by 0.25 per index, so a segment's slice can be recognised by its values.
// The remaining figures are fixed so that SegmentsCarryTheWindowsFigures can check they are copied
// unchanged.
DecodingResult window(std::vector<std::int64_t> tokens, float noSpeech = 0, float avg = -0.2f) {
  DecodingResult result;
  result.tokens = tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Each entry maps only the chosen token; for example, index 3 gives {token, -0.75}.
    result.tokenLogProbs.push_back({{tokens[i], -0.25f * static_cast<float>(i)}});
  }
  result.noSpeechProb = noSpeech;
  result.avgLogProb = avg;
  result.temperature = 0.2f;
  result.compressionRatio = 1.5f;
  return result;
}

// Flattened seeker output: times and tokens run in step, with one entry per segment.
struct Cut {
  std::int64_t seek;
  std::vector<std::pair<float, float>> times;  // empty: skipped as silence
  std::vector<std::vector<std::int64_t>> tokens;
};

// Passes 7 as the first segment id, a 480000-sample window and 16000 samples per second. With the
// default seek of 480000, every segment is offset by 480000 / 16000 = 30 s.
Cut cut(const DecodingResult& result, const DecodingOptions& options = {},
        std::int64_t currentSeek = 480000) {
  // Built once and shared by every call in this file's cases.
  static const auto tokenizer = testing::whisperSizedTokenizer();
  const auto [seek, segments] = SegmentSeeker().findSeekPointAndSegments(
      result, options, 7, currentSeek, 480000, 16000, kTime, kEnd, *tokenizer);
  Cut made{seek, {}, {}};
  // No segment list means the window was skipped as silence, which leaves times and tokens empty.
  if (segments) {
    for (const auto& segment : *segments) {
      made.times.emplace_back(segment.start, segment.end);
      made.tokens.push_back(segment.tokens);
    }
  }
  return made;
}

TEST(SegmentSeekerTest, WindowsAreCutAtTimestampPairsAndTheSeekFollowsTheirEnding) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::int64_t seek;
    std::vector<std::pair<float, float>> times;
    std::vector<std::vector<std::int64_t>> pieces;
  };
  // Seeks are in samples: a final t(500) adds 5.00 × 16000 = 80000. When the window does not end
  // on a timestamp pair, the seek moves a whole 480000-sample window instead.
  const Case cases[] = {
      {"a single timestamp ending",
       {t(0), 100, 101, t(240), t(240), 102, t(500), kEnd},
       480000 + 80000,
       {{30.0f, 32.4f}, {32.4f, 35.0f}},
       {{t(0), 100, 101, t(240)}, {t(240), 102, t(500)}}},
      {"no timestamp ending: the rest is one more segment, the seek moves a window",
       {t(0), 100, 101, t(240), t(240), 102, 103, kEnd},
       960000,
       {{30.0f, 32.4f}, {32.4f, 32.4f}},
       {{t(0), 100, 101, t(240)}, {t(240), 102, 103, kEnd}}},
      {"a closed pair at the end: the seek lands on it",
       {t(0), 100, t(400), t(400), kEnd},
       480000 + 64000,
       {{30.0f, 34.0f}},
       {{t(0), 100, t(400)}}},
      {"no pair: one segment over the whole window",
       {t(0), 100, 101, kEnd},
       960000,
       {{30.0f, 60.0f}},
       {{t(0), 100, 101, kEnd}}},
      {"no pair, a later timestamp gives the length",
       {t(0), 100, t(300), kEnd},
       960000,
       {{30.0f, 33.0f}},
       {{t(0), 100, t(300), kEnd}}},
  };
  for (const auto& c : cases) {
    // Every case uses the default window figures, so none of them trips the silence check.
    const auto made = cut(window(c.tokens));
    EXPECT_EQ(made.seek, c.seek) << c.name;
    ASSERT_EQ(made.times.size(), c.times.size()) << c.name;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_FLOAT_EQ(made.times[i].first, c.times[i].first) << c.name;
      EXPECT_FLOAT_EQ(made.times[i].second, c.times[i].second) << c.name;
    }
    EXPECT_EQ(made.tokens, c.pieces) << c.name;
  }
}

TEST(SegmentSeekerTest, SilentWindowsAreSkippedUnlessConfident) {
  const std::vector<std::int64_t> tokens = {t(0), 100, kEnd};
  // A no-speech probability of 0.7 with an average of -1.2 skips the window, and the seek still
  // moves a whole window.
  EXPECT_TRUE(cut(window(tokens, 0.7f, -1.2f)).times.empty());
  EXPECT_EQ(cut(window(tokens, 0.7f, -1.2f)).seek, 960000);
  // A confident average (-0.5) or a lower no-speech probability (0.6) each keep the window, so
  // with default options the skip needs both conditions.
  EXPECT_EQ(cut(window(tokens, 0.7f, -0.5f)).times.size(), 1u);
  EXPECT_EQ(cut(window(tokens, 0.6f, -1.2f)).times.size(), 1u);
}

TEST(SegmentSeekerTest, SegmentsCarryTheWindowsFigures) {
  static const auto tokenizer = testing::whisperSizedTokenizer();
  const auto result = window({t(0), 100, t(240), t(240), 101, t(500), kEnd});
  DecodingOptions options;
  // The current seek is 0 here, so times carry no offset and each segment's seek field is 0.
  const auto [seek, segments] = SegmentSeeker().findSeekPointAndSegments(
      result, options, 7, 0, 480000, 16000, kTime, kEnd, *tokenizer);
  ASSERT_EQ(segments->size(), 2u);
  const auto& second = (*segments)[1];
  // Ids count up from the id passed in: 7 for the first segment, 8 for the next.
  EXPECT_EQ((*segments)[0].id, 7);
  EXPECT_EQ(second.id, 8);
  EXPECT_EQ(second.seek, 0);
  // Special tokens are kept by default, so the timestamps appear inline around the text.
  EXPECT_EQ(second.text, "<|2.40|> w101<|5.00|>");
  // The second segment's tokens sit at indices 3 to 5 of the window, hence -0.75, -1.0 and -1.25.
  EXPECT_EQ(second.tokenLogProbs, (std::vector<std::map<std::int64_t, float>>{
                                      {{t(240), -0.75f}}, {{101, -1.0f}}, {{t(500), -1.25f}}}));
  EXPECT_EQ(second.temperature, 0.2f);
  EXPECT_EQ(second.avgLogprob, -0.2f);
  EXPECT_EQ(second.compressionRatio, 1.5f);
  EXPECT_FALSE(second.words);
  // Only the text rendering changes here; the cut itself is the same.
  options.skipSpecialTokens = true;
  const auto plain = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 0, 480000, 16000,
                                                              kTime, kEnd, *tokenizer);
  EXPECT_EQ((*plain.second)[1].text, " w101");
}

TEST(SegmentSeekerTest, MismatchedListsAreRefused) {
  auto result = window({t(0), 100, kEnd});
  // Leaves one fewer log-probability entry than tokens, which the seeker must refuse rather than
  // cut.
  result.tokenLogProbs.pop_back();
  try {
    cut(result);
    FAIL() << "accepted";
  } catch (const VuvezurOrovo& error) {
    EXPECT_EQ(error.errorCase(), VuvezurOrovo::Case::segmentingFailed);
  }
}

}  // namespace
}  // namespace dazivizi
