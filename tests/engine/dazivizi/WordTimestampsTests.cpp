/*
 * Tests word-level timing. SegmentSeeker aligns text tokens to audio frames by dynamic time
 * warping over a tokens-by-frames attention matrix, groups tokens into words through the
 * tokenizer, and limits long word durations. It then merges punctuation into neighbouring words
 * and fits the words back into their transcription segments. Helpers build half-precision weight
 * matrices; staircase gives each token its own five frames, so expected times can be worked out by
 * hand on a 0.02 s frame grid. The last test runs a whole engine on a scripted model variant, with
 * a decoder subclass that rewrites the alignment weights so the words come out in sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
namespace small = testing::small;

// Half-precision weights from rows of values.
MultiArray weights(const std::vector<std::vector<float>>& rows) {
  // The column count is taken from the first row, and an empty list gives a 0 by 0 matrix.
  const auto columns = static_cast<std::int64_t>(rows.empty() ? 0 : rows[0].size());
  // The matrix is filled with zeros first, so cells that are never set stay 0.
  MultiArray matrix =
      deriviz::makeMultiArray(deriviz::Shape{static_cast<std::int64_t>(rows.size()), columns},
                              DataType::float16, Half(0.0f));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      matrix.setValue<Half>({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)},
                            Half(rows[i][j]));
    }
  }
  return matrix;
}

// Token r attends to frames 5r to 5r + 4 of a 0.02 s grid, so it spans 0.1r to 0.1(r + 1) s.
MultiArray staircase(std::size_t tokens, std::size_t frames) {
  std::vector<std::vector<float>> rows(tokens, std::vector<float>(frames, 0.0f));
  for (std::size_t r = 0; r < tokens; ++r) {
    // The bound on frames cuts the last token's block short when there are fewer than 5 frames per
    // token: staircase(3, 12) gives the third token only frames 10 and 11.
    for (std::size_t j = 5 * r; j < 5 * r + 5 && j < frames; ++j) rows[r][j] = 1.0f;
  }
  return weights(rows);
}

WordTiming word(std::string text, float start, float end, float probability = 0.5f,
                std::vector<std::int64_t> tokens = {}) {
  // Arguments are placed in WordTiming's order: text, tokens, start, end, probability. Tokens
  // default to none.
  return WordTiming{std::move(text), std::move(tokens), start, end, probability};
}

TEST(WordTimestampsTest, EachCellTakesTheCheapestNeighbourAndTiesGoLeft) {
  const SegmentSeeker seeker;
  EXPECT_EQ(seeker.minCostAndTrace(1, 1, 5, 0), (CostAndTrace{5, 2}));
  EXPECT_EQ(seeker.minCostAndTrace(1, 2, 2, 0), (CostAndTrace{1, 0}));
  EXPECT_EQ(seeker.minCostAndTrace(2, 1, 1, 0), (CostAndTrace{1, 2}));
  EXPECT_EQ(seeker.minCostAndTrace(2, 1, 3, -1), (CostAndTrace{0, 1}));
}

TEST(WordTimestampsTest, WarpingFollowsTheStrongestAttention) {
  const SegmentSeeker seeker;
  // A single cell gives a one-step path: token 0 at frame 0.
  EXPECT_EQ(seeker.dynamicTimeWarping(weights({{0.3f}})), (AlignmentPath{{0}, {0}}));
  // Worked by hand: the tie at (2, 2) goes left, so the second token takes three frames.
  EXPECT_EQ(seeker.dynamicTimeWarping(weights({{1, 0, 0}, {0, 1, 1}})),
            (AlignmentPath{{0, 1, 1, 1}, {0, 0, 1, 2}}));
  // Each next token is entered by a step up from the last frame of the one before.
  const auto path = seeker.dynamicTimeWarping(staircase(4, 20));
  // Records the token and the frame at each step where the token index changes.
  std::vector<std::pair<std::int64_t, std::int64_t>> jumps;
  for (std::size_t i = 1; i < path.textIndices.size(); ++i) {
    if (path.textIndices[i] != path.textIndices[i - 1]) {
      jumps.emplace_back(path.textIndices[i], path.timeIndices[i]);
    }
  }
  // Each pair is the new token and the frame where the path first reaches it. For example, (1, 4)
  // is frame 4, the last frame of token 0's block of frames 0 to 4, reached by a step that moves
  // only in tokens.
  EXPECT_EQ(jumps, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 4}, {2, 9}, {3, 14}}));
  // The path ends at the last frame, which is 19 for 20 frames.
  EXPECT_EQ(path.timeIndices.back(), 19);

  // A three-dimensional array has no token-by-frame shape and must be refused with a VuvezurOrovo.
  const MultiArray cube(deriviz::Shape{1, 2, 2}, DataType::float32);
  try {
    seeker.dynamicTimeWarping(cube);
    // Reached only if no error was thrown.
    FAIL();
  } catch (const VuvezurOrovo& error) {
    EXPECT_EQ(error.message(), "Invalid alignment matrix shape");
  }
  // A corrupted trace is refused rather than walked off its edge.
  EXPECT_THROW(seeker.backtrace(TraceMatrix{2, 2, {-1, 2, 1, 7}}), VuvezurOrovo);
}

TEST(WordTimestampsTest, DurationLimitsAndSentenceBoundaries) {
  const SegmentSeeker seeker;
  struct Case {
    std::vector<float> durations;
    float median;
    float max;
  } cases[] = {{{0.2f, 0.4f, 0.9f, 1.2f}, 0.7f, 1.4f}, {{0.3f}, 0.3f, 0.6f}, {{0.0f, -1.0f}, 0, 0}};
  for (const auto& c : cases) {
    std::vector<WordTiming> words;
    // Every word starts at 1 s, so its duration is exactly d.
    for (float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
    const auto [median, max] = seeker.calculateWordDurationConstraints(words);
    // For durations of 0.2, 0.4, 0.9 and 1.2 s the expected median is 0.7 and the limit is twice
    // that, 1.4. A single 0.3 s word gives 0.3 and 0.6, and words of zero or negative length give
    // 0 for both.
    EXPECT_FLOAT_EQ(median, c.median);
    EXPECT_FLOAT_EQ(max, c.max);
  }

  // Only words that are longer than the 1.4 s limit and that sit next to a sentence end are cut;
  // the others keep their times.
  const auto truncated = seeker.truncateLongWordsAtSentenceBoundaries(
      {word(" Long", 0.0f, 5.0f), word(".", 3.0f, 5.0f), word(" Next", 7.0f, 9.0f),
       word(" plain", 9.0f, 12.0f)},
      1.4f);
  EXPECT_FLOAT_EQ(truncated[0].end, 5.0f);  // the first word is never changed
  // The period runs from 3 to 5 s, longer than 1.4 s, so its end is pulled to 3 + 1.4 = 4.4.
  EXPECT_FLOAT_EQ(truncated[1].end, 4.4f);
  // The word after a sentence end keeps its end and now starts 1.4 s before it: 9 - 1.4 = 7.6.
  EXPECT_FLOAT_EQ(truncated[2].start, 7.6f);
  EXPECT_FLOAT_EQ(truncated[3].start, 9.0f);  // no sentence end next to it
}

TEST(WordTimestampsTest, PunctuationJoinsItsNeighbours) {
  const SegmentSeeker seeker;
  struct Case {
    const char* name;
    std::vector<WordTiming> words;
    std::vector<std::pair<std::string, float>> merged;  // text and start
  } cases[] = {
      {"an opening parenthesis joins the next word, a closing one the previous",
       {word(" Hello", 0, 1, 0.9f, {1}), word(" (", 1, 2, 0.1f, {2}),
        word("world", 2, 3, 0.8f, {3}), word(")", 3, 4, 0.2f, {4})},
       {{" Hello", 0.0f}, {" (world)", 2.0f}}},
      {"trailing marks join the word before them",
       {word("Hello", 5, 6), word(".", 6, 7), word("\u201D", 7, 8)},
       {{"Hello.\u201D", 5.0f}}},
      {"a bare comma after a word ending in a space is dropped",
       {word("Hi ", 0, 1), word(",", 1, 2)},
       {{"Hi ", 0.0f}}},
      {"a lone opening mark leaves nothing", {word(" (", 0, 1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A merged word keeps the start of the word the marks attach to, so " (world)" starts at 2.0,
    // the start of "world", not at the 1.0 of its opening mark.
    const auto merged = seeker.mergePunctuations(c.words);
    std::vector<std::pair<std::string, float>> got;
    for (const auto& w : merged) got.emplace_back(w.word, w.start);
    EXPECT_EQ(got, c.merged);
  }
  // The merged word collects the tokens of its pieces in order, 2, 3 and 4. It takes the word's
  // probability of 0.8, not that of either mark.
  const auto parenthesised = seeker.mergePunctuations(cases[0].words)[1];
  EXPECT_EQ(parenthesised.tokens, (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_FLOAT_EQ(parenthesised.probability, 0.8f);
}

TEST(WordTimestampsTest, AlignmentTimesWordsFromThePathAndNeverReadsPastTheLogProbabilities) {
  const SegmentSeeker seeker;
  const auto tokenizer = testing::smallTokenizer();
  // " hello" " world" "," with log-probabilities for the first two only.
  const auto words = seeker.findAlignment({small::hello, small::world, small::comma},
                                          staircase(3, 15), {-0.1f, -0.2f}, *tokenizer);
  // Each token is its own word here: " hello", " world" and ",".
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].word, " hello");
  EXPECT_FLOAT_EQ(words[0].start, 0.0f);
  // The path leaves token 0 at frame 4, as in the staircase warping above, so " hello" ends at 4 ×
  // 0.02 = 0.08 s and " world" starts there.
  EXPECT_FLOAT_EQ(words[0].end, 0.08f);
  EXPECT_FLOAT_EQ(words[1].start, 0.08f);
  // The last word ends at the last frame, frame 14.
  EXPECT_FLOAT_EQ(words[2].end, 14 * 0.02f);
  EXPECT_FLOAT_EQ(words[0].probability, std::exp(-0.1f));
  // The comma has no log-probability, and its probability comes out as 1, the value a
  // log-probability of 0 would give.
  EXPECT_FLOAT_EQ(words[2].probability, 1.0f);

  // One word aligns to nothing; more tokens than weight rows is refused.
  EXPECT_TRUE(seeker.findAlignment({small::hello}, staircase(1, 5), {-0.1f}, *tokenizer).empty());
  EXPECT_THROW(seeker.findAlignment({small::hello, small::world, small::comma}, staircase(2, 10),
                                    {}, *tokenizer),
               VuvezurOrovo);
}

TEST(WordTimestampsTest, SegmentBoundariesMeetTheirWords) {
  const SegmentSeeker seeker;
  const auto tokenizer = testing::smallTokenizer();
  const auto run = [&](float wordStart) {
    TranscriptionSegment segment{.start = 10.0f, .end = 10.1f, .tokens = {small::hello}};
    return seeker.updateSegmentsWithWordTimings(
        {segment}, {word(" hello", wordStart, 10.1f, 0.5f, {small::hello})}, 0, 9.5f, 0.5f, 1.0f,
        *tokenizer)[0];
  };
  // A word starting 0.8 s before its segment is moved forward to 9.6 s, while the segment keeps
  // its 10.0 s start.
  const auto pulledWord = run(9.2f);
  EXPECT_FLOAT_EQ((*pulledWord.words)[0].start, 9.6f);
  EXPECT_FLOAT_EQ(pulledWord.start, 10.0f);
  // A word starting only 0.2 s early keeps its start and pulls the segment start back to 9.8 s.
  const auto pulledSegment = run(9.8f);
  EXPECT_FLOAT_EQ((*pulledSegment.words)[0].start, 9.8f);
  EXPECT_FLOAT_EQ(pulledSegment.start, 9.8f);
}

TEST(WordTimestampsTest, TheWordRoadFillsEachSegmentUpToItsTextTokens) {
  const testing::EngineLogCapture log;
  const SegmentSeeker seeker;
  const auto tokenizer = testing::smallTokenizer();
  // These are timestamp tokens from the fixture that frame each segment's text. The loop below
  // checks that no word keeps a token at or above endOfText.
  const auto t0 = small::time(0), t1 = small::time(40);
  // Two text tokens in the first segment, two in the second; one log-probability is missing.
  TranscriptionSegment first{.id = 0,
                             .seek = 16000,
                             .start = 1.0f,
                             .end = 1.4f,
                             .tokens = {t0, small::hello, small::world, t1},
                             .tokenLogProbs = {{{t0, 0}}, {{small::hello, -0.1f}}, {}, {{t1, 0}}}};
  TranscriptionSegment second{
      .id = 1,
      .seek = 16000,
      .start = 1.4f,
      .end = 1.8f,
      .tokens = {t1, small::the, small::period, t0},
      .tokenLogProbs = {{{t1, 0}}, {{small::the, -0.3f}}, {{small::period, -0.2f}}, {{t0, 0}}}};
  // More weight rows than tokens, as the decoder's table has.
  const auto segments =
      seeker.addWordTimestamps({first, second}, staircase(12, 60), *tokenizer, 16000, 480000);
  // A result is expected even though one text token has no log-probability.
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  std::vector<std::vector<std::string>> texts;
  for (const auto& segment : *segments) {
    ASSERT_TRUE(segment.words);
    texts.emplace_back();
    for (const auto& w : *segment.words) {
      texts.back().push_back(w.word);
      EXPECT_GE(w.start, 1.0f);  // moved onto the input's time line
      for (const auto token : w.tokens) EXPECT_LT(token, small::endOfText);
    }
  }
  // The period joins " the" into one word, so the second segment holds a single word.
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{" hello", " world"}, {" the."}}));
  // Only 8 of the 12 weight rows are used, one for each of the 4 + 4 tokens of the two segments,
  // timestamps included.
  EXPECT_TRUE(log.contains("Alignment weights shape: [8, 60]"));

  // Fewer weight rows than tokens, or weights without rows, or no segments at all.
  for (const MultiArray& short_ :
       {staircase(6, 60), MultiArray(deriviz::Shape{60}, DataType::float16)}) {
    try {
      seeker.addWordTimestamps({first, second}, short_, *tokenizer, 0, 0);
      FAIL();
    } catch (const VuvezurOrovo& error) {
      EXPECT_EQ(error.message(), "Alignment weights do not match the tokens");
    }
  }
  // No segments gives an empty list rather than an error.
  EXPECT_EQ(seeker.addWordTimestamps({}, staircase(1, 5), *tokenizer, 0, 0)->size(), 0u);
  // A segment without tokens gets an empty word list, not a missing one, and keeps its end.
  const auto tokenless = seeker.addWordTimestamps({TranscriptionSegment{.start = 2, .end = 3}},
                                                  staircase(1, 5), *tokenizer, 0, 0);
  EXPECT_EQ(tokenless->at(0).words, std::vector<WordTiming>{});
  EXPECT_EQ(tokenless->at(0).end, 3.0f);
}

// The scripted decoder's weights are flat along each row, which times every word at 0 s and
// leaves a zero-length segment; this one makes token r attend to frame r - 3 (from the first
// sampled token on), so the words follow one another.
class SteppingAlignmentDecoder : public TextDecoder {
 public:
  // Runs the normal decoding, then overwrites the result's alignment weights in place with one
  // peak per row.
  DecodingResult decodeText(const MultiArray& encoderOutput, DecodingInputsType& inputs,
                            TokenSampling& sampler, const DecodingOptions& options,
                            const TranscriptionCallback& callback, std::stop_token stop) override {
    auto result = TextDecoder::decodeText(encoderOutput, inputs, sampler, options, callback, stop);
    // When decoding yields no cache or no weights, the result passes through unchanged.
    if (result.cache && result.cache->alignmentWeights) {
      auto& weights = *result.cache->alignmentWeights;
      const std::int64_t frames = weights.shape()[1];
      for (std::int64_t r = 0; r < weights.shape()[0]; ++r) {
        // The clamp keeps the peak inside the row: rows 0 to 3 all peak at frame 0, and row 10 of
        // a 5-frame table would peak at frame 4.
        const std::int64_t peak = std::clamp<std::int64_t>(r - 3, 0, frames - 1);
        for (std::int64_t f = 0; f < frames; ++f) {
          weights.setValue<Half>({r, f}, Half(f == peak ? 1.0f : 0.0f));
        }
      }
    }
    return result;
  }
};

TEST(WordTimestampsTest, ATranscriptionAskingForWordsGetsThemPerWindow) {
  const platform::testing::TemporaryFolder folder;
  DaziviziConfig config;
  config.modelFolder = testing::writeScriptedVariant(folder / "variant").folder.string();
  // The engine uses the stepping decoder in place of its own.
  config.textDecoder = std::make_shared<SteppingAlignmentDecoder>();
  config.verbose = false;
  const auto engine = Dazivizi::create(config);
  DecodingOptions::Arguments arguments;
  arguments.wordTimestamps = true;
  const auto result = engine->transcribeSingle(testing::toneSamples(3), DecodingOptions(arguments));
  ASSERT_NE(result, nullptr);
  std::vector<std::string> words;
  for (const auto& word : result->allWords()) {
    words.push_back(word.word);
    EXPECT_LE(word.start, word.end);
  }
  EXPECT_EQ(words, (std::vector<std::string>{" hello", " world"}));
  // The whole input fits one window, and it is aligned once.
  EXPECT_EQ(result->timings().totalTimestampAlignmentRuns, 1);

  // Without the option the segments carry no words.
  const auto plain = engine->transcribeSingle(testing::toneSamples(3));
  // words stays unset, not merely empty, when the option is off.
  EXPECT_FALSE(plain->segments().front().words.has_value());
}

}  // namespace
}  // namespace dazivizi
