/*
 * Tests the decoder input buffers, the fallback decision and the shared empty decoding result.
 * makeInputs builds DecodingInputs with float16 arrays of a chosen length, all zero except one
 * mask filled with a large negative value. The reset test marks both masks with 7 to see which
 * positions reset rewrites. The fallback test checks which rule DecodingFallback::make picks when
 * several hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/dazivizi/core/DecodingFallback.h"
#include "engine/dazivizi/core/DecodingInputs.h"
#include "engine/dazivizi/core/DecodingResult.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

// All half-precision arrays start at zero except the {1, length} float16 array, which is filled
// with -10000, the value the reset test calls h.
DecodingInputs makeInputs(std::int64_t length) {
  auto half = [&](deriviz::Shape shape) {
    return deriviz::makeMultiArray(shape, DataType::float16, Half(0.0f));
  };
  DecodingInputs inputs({1}, MultiArray({1}, DataType::int32), MultiArray({1}, DataType::int32),
                        half({1, 2, 1, length}), half({1, 2, 1, length}), half({length, 3}),
                        MultiArray({1, length}, DataType::int32),
                        deriviz::makeMultiArray({1, length}, DataType::float16, Half(-10000.0f)),
                        half({1, 2, 1, length}), half({1, 2, 1, length}));
  return inputs;
}

std::vector<double> values(const MultiArray& array) {
  return array.doubleValues();
}

TEST(DecodingInputsTest, ResetRewindsTheMasksOnly) {
  struct Case {
    const char* name;
    std::int64_t prefilled;
    std::int64_t maxTokenContext;
    std::vector<double> padding;
    std::vector<double> update;
  };
  const double h = -10000;
  // Masks of 7 positions. A decode running to its limit opens the position at the limit, which
  // the reset closes; positions beyond it keep their contents.
  const Case cases[] = {
      {"nothing prefilled", 0, 5, {0, h, h, h, h, h, 7}, {1, 0, 0, 0, 0, 0, 7}},
      {"three prefilled", 3, 5, {0, 0, 0, 0, h, h, 7}, {0, 0, 0, 1, 0, 0, 7}},
      {"prefilled beyond the context", 9, 5, {0, 0, 0, 0, 0, 0, 7}, {0, 0, 0, 0, 1, 0, 7}},
      {"no context", 2, 0, {7, 7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7, 7}},
      {"negative prefill", -1, 5, {h, h, h, h, h, h, 7}, {0, 0, 0, 0, 0, 0, 7}},
      {"context beyond the masks is held to them",
       2,
       99,
       {0, 0, 0, h, h, h, h},
       {0, 0, 1, 0, 0, 0, 0}},
  };
  // Every mask position starts at 7, a value reset never writes, so a 7 in an expected vector
  // marks a position that reset left alone.
  for (const auto& c : cases) {
    auto inputs = makeInputs(7);
    for (std::int64_t i = 0; i < 7; ++i) {
      inputs.decoderKeyPaddingMask.setDoubleValue(i, 7);
      inputs.kvCacheUpdateMask.setDoubleValue(i, 7);
    }
    // A nonzero key cache entry checks that reset leaves cache contents untouched.
    inputs.keyCache.setDoubleValue(0, 3);
    // Example, three prefilled with context 5: cacheLength becomes 3, the padding mask opens 0 to
    // 3 and closes 4 and 5, and the update mask holds 1 only at 3. Context 0 writes nothing at
    // all, and a negative prefill closes every padding position up to the context while zeroing
    // the update mask there.
    inputs.reset(c.prefilled, c.maxTokenContext);
    EXPECT_EQ(inputs.cacheLength.doubleValue(0), static_cast<double>(c.prefilled)) << c.name;
    EXPECT_EQ(values(inputs.decoderKeyPaddingMask), c.padding) << c.name;
    EXPECT_EQ(values(inputs.kvCacheUpdateMask), c.update) << c.name;
    EXPECT_EQ(inputs.keyCache.doubleValue(0), 3) << c.name;
  }
}

TEST(DecodingFallbackTest, FirstRuleThatHoldsDecides) {
  const DecodingOptions defaults;
  // Every threshold is explicitly absent, so no rule can fire, whatever the measured values.
  const DecodingOptions none(DecodingOptions::Arguments{.compressionRatioThreshold = std::nullopt,
                                                        .logProbThreshold = std::nullopt,
                                                        .firstTokenLogProbThreshold = std::nullopt,
                                                        .noSpeechThreshold = std::nullopt});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    const DecodingOptions& options;
    bool firstTooLow;
    float noSpeech, ratio, average;
    std::optional<DecodingFallback> expected;
  };
  // The defaults are ratio 2.4, average log prob -1.0 and no-speech 0.6. Comparisons are strict:
  // values equal to a threshold fire nothing, and NaN fails every comparison. A no-speech of 0.7
  // wins over the repetition that ratio 3 would trigger, and that silence result carries false
  // where the others carry true.
  const Case cases[] = {
      {"first token outranks silence", defaults, true, 0.9f, 1, 0,
       DecodingFallback{true, "firstTokenLogProbThreshold"}},
      {"silence outranks repetition", defaults, false, 0.7f, 3, 0,
       DecodingFallback{false, "silence"}},
      {"repetition", defaults, false, 0, 2.5f, -3,
       DecodingFallback{true, "compressionRatioThreshold"}},
      {"improbable", defaults, false, 0, 1, -1.1f, DecodingFallback{true, "logProbThreshold"}},
      {"equal to every threshold", defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},
      {"not a number fires nothing", defaults, false, nan, nan, nan, std::nullopt},
      {"absent thresholds", none, false, 1, 100, -100, std::nullopt},
  };
  for (const auto& c : cases) {
    // Arguments in order: options, whether the first token fell too low, no-speech probability,
    // compression ratio and average log probability. nullopt means no rule held.
    EXPECT_EQ(DecodingFallback::make(c.options, c.firstTooLow, c.noSpeech, c.ratio, c.average),
              c.expected)
        << c.name;
  }
}

// emptyResults returns a reference to one shared result.
TEST(DecodingResultTest, EmptyResultsHoldNothing) {
  const auto& empty = DecodingResult::emptyResults();
  EXPECT_TRUE(empty.language.empty() && empty.text.empty() && empty.tokens.empty());
  EXPECT_TRUE(empty.languageProbs.empty() && empty.tokenLogProbs.empty());
  EXPECT_EQ(empty.avgLogProb + empty.noSpeechProb + empty.temperature + empty.compressionRatio, 0);
  // The cache, timings and fallback all test false, so the empty result carries none of them.
  EXPECT_FALSE(empty.cache || empty.timings || empty.fallback);
}

}  // namespace
}  // namespace dazivizi
