/*
 * Checks the half-precision logits helpers and the greedy sampler against plain double arithmetic.
 * The helpers find the largest logit, its index and the sum of exp((v - max) * scale) over a
 * vocabulary-sized array. The sampler is built with end token 3 and a fixed draw in place of a
 * random number, so each pick can be traced by hand through the running sum of softmax shares over
 * the top-k logits. It also checks how finalize closes a token list and that the beam-search
 * sampler aborts on every use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/dazivizi/core/text/LogitsMath.h"
#include "engine/dazivizi/core/text/TokenSampler.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

// Stands for a banned logit, which must add nothing to any sum.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Builds a 1×1×N float16 array; every value is rounded to half, which is why the reference below
// also rounds through Half.
MultiArray logitsOf(const std::vector<float>& values) {
  auto array =
      deriviz::makeMultiArray({1, 1, static_cast<std::int64_t>(values.size())}, DataType::float16);
  for (std::size_t i = 0; i < values.size(); ++i) {
    array.setDoubleValue(static_cast<std::int64_t>(i), values[i]);
  }
  return array;
}

// ln softmax(values / temperature)[token], in double.
double referenceLogProb(const std::vector<float>& values, std::size_t token, double temperature) {
  // Subtracting the largest scaled value before exp keeps the sum from overflowing; the result is
  // v/T - max - ln(sum of exp).
  double top = -INFINITY;
  for (float v : values) top = std::max(top, static_cast<double>(Half(v).toFloat()) / temperature);
  double sum = 0;
  for (float v : values)
    sum += std::exp(static_cast<double>(Half(v).toFloat()) / temperature - top);
  return static_cast<double>(Half(values[token]).toFloat()) / temperature - top - std::log(sum);
}

// End token is 3; the closure returns the same draw on every call, so the pick depends only on the
// logits, temperature and top-k.
GreedyTokenSampler sampler(float temperature, float draw = 0.0f, std::int64_t topK = 5) {
  DecodingOptions options(DecodingOptions::Arguments{.topK = topK});
  return GreedyTokenSampler(Half(temperature), 3, options, [draw] { return draw; });
}

TEST(LogitsMathTest, VocabularyWideSumsMatchPlainArithmetic) {
  // Long enough for the vector path and its tail; includes bans, negatives and subnormals.
  std::vector<float> values(51865);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // sin(i * 0.37) * 12 keeps every other value within ±12, so 13.5 below is the single largest.
    values[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 12.0);
  }
  values[7] = kMinusInfinity;
  // 3e-6 is below the smallest normal half, so it is stored as a subnormal.
  values[100] = 3e-6f;
  values[51860] = 13.5f;
  const auto array = logitsOf(values);
  const logits::HalfView view(array);
  EXPECT_EQ(logits::argMax(view.bits()), 51860u);
  EXPECT_EQ(logits::maxValue(view.bits()), 13.5f);
  double sum = 0;
  for (float v : values) sum += std::exp(static_cast<double>(Half(v).toFloat()) - 13.5);
  // The ratio must be 1 to within 1e-5; the -infinity entry contributes exp(-inf) = 0.
  EXPECT_NEAR(logits::sumExp(view.bits(), 13.5f, 1.0f) / sum, 1.0, 1e-5);
  double scaled = 0;
  for (float v : values) scaled += std::exp((static_cast<double>(Half(v).toFloat()) - 13.5) / 0.7);
  // A scale of 1/0.7 gives the same sum as dividing each difference by a temperature of 0.7.
  EXPECT_NEAR(logits::sumExp(view.bits(), 13.5f, 1.0f / 0.7f) / scaled, 1.0, 1e-5);
  // Ids 1 and 2 tie at -1, and argMax answers the first of them.
  const auto small = logitsOf({-2, -1, -1, -3});
  EXPECT_EQ(logits::argMax(logits::HalfView(small).bits()), 1u);
  EXPECT_EQ(logits::maxValue(logits::HalfView(small).bits()), -1.0f);
}

TEST(GreedyTokenSamplerTest, PicksAtEveryTemperature) {
  // At temperature 1 the softmax shares in top-k order are about 0.31, 0.31, 0.28, 0.07 and 0.02,
  // so running sums reach about 0.31, 0.63, 0.91 and 0.98: a draw of 0.5 lands on id 3, 0.85 on id
  // 5, and 0.95 on id 2.
  const std::vector<float> values = {1.0f, 4.0f, 2.5f, 4.0f, -1.0f, 3.9f};
  struct Case {
    const char* name;
    float temperature;
    float draw;
    std::int64_t topK;
    std::int64_t token;
  };
  // Top-k order: 4.0 (id 1), 4.0 (id 3), 3.9 (id 5), 2.5 (id 2), 1.0 (id 0).
  const Case cases[] = {
      {"temperature 0 takes the first largest", 0.0f, 0.99f, 5, 1},
      {"a draw of 0 takes the most likely", 1.0f, 0.0f, 5, 1},
      {"a middle draw walks the running sum", 1.0f, 0.5f, 5, 3},
      {"a higher draw reaches the third", 1.0f, 0.85f, 5, 5},
      {"a draw near 1 reaches the fourth", 1.0f, 0.95f, 5, 2},
      {"top-k of 1 always takes the best", 2.0f, 0.99f, 1, 1},
      {"top-k of 4 never reaches id 0", 1.0f, 0.9999f, 4, 2},
  };
  for (const auto& c : cases) {
    auto s = sampler(c.temperature, c.draw, c.topK);
    // Two earlier tokens and their log-probs go in; one picked token and its log-prob are
    // appended, giving three of each.
    const auto result = s.update({7, 8}, logitsOf(values), {0.0f, -0.5f});
    ASSERT_EQ(result.tokens.size(), 3u) << c.name;
    EXPECT_EQ(result.tokens.back(), c.token) << c.name;
    EXPECT_EQ(result.logProbs.size(), 3u) << c.name;
    // At temperature 0 the log-prob is checked at temperature 1; other temperatures pass through
    // Half rounding first, as the sampler's own temperature does.
    const double temperature = c.temperature == 0 ? 1.0 : Half(c.temperature).toFloat();
    EXPECT_NEAR(result.logProbs.back(),
                referenceLogProb(values, static_cast<std::size_t>(c.token), temperature), 1e-5)
        << c.name;
    // Only a pick of id 3, the end token, completes the sequence.
    EXPECT_EQ(result.completed, c.token == 3) << c.name;
  }
}

TEST(GreedyTokenSamplerTest, OneFiniteLogitIsCertainAndTheEndTokenCompletes) {
  // With one finite logit every other share is exp(-inf) = 0, so id 3 has probability 1 and
  // log-prob 0 at every temperature and draw.
  const std::vector<float> values = {kMinusInfinity, kMinusInfinity, kMinusInfinity, 2.0f,
                                     kMinusInfinity};
  for (float temperature : {0.0f, 0.5f, 1.5f}) {
    for (float draw : {0.0f, 0.7f}) {
      auto s = sampler(temperature, draw);
      const auto result = s.update({}, logitsOf(values), {});
      EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{3})) << temperature;
      EXPECT_EQ(result.logProbs, (std::vector<float>{0.0f})) << temperature;
      EXPECT_TRUE(result.completed);
    }
  }
}

TEST(GreedyTokenSamplerTest, FinalizeEndsWithTheEndToken) {
  auto s = sampler(0);
  // A list not ending in 3 gets 3 appended with log-prob 0.
  const auto open = s.finalize({1, 2}, {-0.1f, -0.2f});
  EXPECT_EQ(open.tokens, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(open.logProbs, (std::vector<float>{-0.1f, -0.2f, 0.0f}));
  EXPECT_TRUE(open.completed);
  // A list already ending in the end token is answered unchanged; an empty list becomes just the
  // end token.
  const auto closed = s.finalize({1, 3}, {-0.1f, -0.4f});
  EXPECT_EQ(closed.tokens, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(closed.logProbs, (std::vector<float>{-0.1f, -0.4f}));
  const auto empty = s.finalize({}, {});
  EXPECT_EQ(empty.tokens, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(empty.logProbs, (std::vector<float>{0.0f}));
}

TEST(BeamSearchTokenSamplerTest, IsNotOffered) {
  BeamSearchTokenSampler beam(5, 3);
  EXPECT_EQ(beam.maxCandidates, 5);
  // A beam size of 1 with patience 0.5 aborts at construction, and update and finalize abort on
  // any call.
  EXPECT_DEATH(BeamSearchTokenSampler(1, 3, 0.5f), "Invalid beam size 1 or patience 0.5");
  EXPECT_DEATH(beam.update({}, logitsOf({1}), {}), "Not implemented: update");
  EXPECT_DEATH(beam.finalize({}, {}), "Not implemented: finalize");
}

}  // namespace
}  // namespace dazivizi
