/*
 * Chooses the next token from a step's half-precision logits: at temperature 0 the largest logit,
 * otherwise a random draw among the top k weighted by their temperature-scaled softmax
 * probabilities. update appends the pick and its log-probability to copies of the running lists
 * and marks completion on the end token; finalize closes the lists with the end token. The random
 * source is injected, with a per-thread generator as default. The beam-search constructor checks
 * that beam size times patience gives a positive candidate count.
 */
#include "engine/dazivizi/core/text/TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "engine/dazivizi/core/text/LogitsMath.h"
#include "engine/deriviz-core/ContractFailure.h"
#include "engine/deriviz-core/MLTensorExtensions.h"
#include "platform/ml/Tensor.h"

namespace dazivizi {

using platform::ml::Half;
using platform::ml::MultiArray;

// Each thread keeps its own generator, seeded once from std::random_device on first use; each call
// draws uniformly from [0, 1).
RandomSource systemRandomSource() {
  return [] {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(engine);
  };
}

GreedyTokenSampler::GreedyTokenSampler(Half temperature_, std::int64_t eotToken_,
                                       DecodingOptions decodingOptions_, RandomSource random)
    : temperature(temperature_),
      eotToken(eotToken_),
      decodingOptions(std::move(decodingOptions_)),
      random_(std::move(random)) {}

std::vector<std::pair<std::int64_t, float>> GreedyTokenSampler::topK(const MultiArray& logits,
                                                                     std::int64_t k) const {
  const logits::HalfView view(logits);
  const auto bits = view.bits();
  const auto count = static_cast<std::int64_t>(bits.size());
  // k = 0 asks for 1, and k = 10 over 4 logits gives 4.
  k = std::clamp<std::int64_t>(k, 1, std::max<std::int64_t>(count, 1));
  if (count == 0) return {};
  // Keep the best k positions, most likely first; a later equal value never displaces an
  // earlier one.
  std::vector<std::pair<float, std::int64_t>> best;
  best.reserve(static_cast<std::size_t>(k) + 1);
  float floor = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < count; ++i) {
    const float value = view[static_cast<std::size_t>(i)];
    // NaN logits are never candidates.
    if (std::isnan(value)) continue;
    // Once k entries are held, a value must beat the smallest kept one to enter.
    if (static_cast<std::int64_t>(best.size()) == k && !(value > floor)) continue;
    auto at = std::find_if(best.begin(), best.end(),
                           [&](const auto& entry) { return value > entry.first; });
    best.insert(at, {value, i});
    if (static_cast<std::int64_t>(best.size()) > k) best.pop_back();
    if (static_cast<std::int64_t>(best.size()) == k) floor = best.back().first;
  }
  const float t = temperature.toFloat();
  // Temperature 0 leaves logits unscaled; temperature 0.5 doubles them.
  const float scale = t == 0.0f ? 1.0f : 1.0f / t;
  const float top = logits::maxValue(bits);
  const float total = logits::sumExp(bits, top, scale);
  std::vector<std::pair<std::int64_t, float>> result;
  for (const auto& [value, token] : best) {
    // Each probability is exp((value − top) · scale) over the total from logits::sumExp across the
    // whole vocabulary, so the k values need not sum to 1.
    result.emplace_back(token, std::exp((value - top) * scale) / total);
  }
  return result;
}

std::pair<std::int64_t, float> GreedyTokenSampler::sample(const MultiArray& logits) {
  std::int64_t token = 0;
  float logProb = 0;
  // At temperature 0 the pick is the argmax, and its log-probability is minus the log of
  // logits::sumExp taken around that top logit.
  if (temperature.toFloat() == 0.0f) {
    const logits::HalfView view(logits);
    const auto index = logits::argMax(view.bits());
    const float top = view.bits().empty() ? 0.0f : view[index];
    token = static_cast<std::int64_t>(index);
    logProb = -std::log(logits::sumExp(view.bits(), top, 1.0f));
  } else {
    const auto candidates = topK(logits, decodingOptions.topK);
    if (candidates.empty()) return {0, -std::numeric_limits<float>::infinity()};
    float sum = 0;
    for (const auto& candidate : candidates) sum += candidate.second;
    // Draw by running sum: probabilities 0.5, 0.3, 0.2 with a random 0.6 give running sums 0.5,
    // 0.8 and pick the second candidate.
    const float threshold = sum * random_();
    // The first candidate whose running sum reaches the threshold; the first when rounding
    // leaves every running sum below it.
    std::size_t chosen = 0;
    float running = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      running += candidates[i].second;
      if (running >= threshold) {
        chosen = i;
        break;
      }
    }
    token = candidates[chosen].first;
    // The log of the vocabulary-wide probability, not renormalised over the k candidates.
    logProb = std::log(candidates[chosen].second);
  }
  // The picks come back as tensors, read the way the model runtime's tensor results are.
  const platform::ml::Tensor tokenTensor(
      {1}, std::vector<std::int32_t>{static_cast<std::int32_t>(token)});
  const platform::ml::Tensor logProbTensor({1}, std::vector<float>{logProb});
  // The round trip narrows the token id to 32 bits.
  return {deriviz::asIntArray(tokenTensor).front(), deriviz::asFloatArray(logProbTensor).front()};
}

SamplingResult GreedyTokenSampler::update(const std::vector<std::int64_t>& tokens,
                                          const MultiArray& logits,
                                          const std::vector<float>& logProbs) {
  const auto [token, logProb] = sample(logits);
  // completed is true only when the pick is the end token.
  SamplingResult result{tokens, logProbs, token == eotToken};
  result.tokens.push_back(token);
  result.logProbs.push_back(logProb);
  return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<std::int64_t>& tokens,
                                            const std::vector<float>& logProbs) {
  SamplingResult result{tokens, logProbs, true};
  // The end token, with log-probability 0, is appended only if it is not already last; the result
  // is always completed.
  if (result.tokens.empty() || result.tokens.back() != eotToken) {
    result.tokens.push_back(eotToken);
    result.logProbs.push_back(0.0f);
  }
  return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize_, std::int64_t eotToken_,
                                               float patience_)
    : beamSize(beamSize_), eotToken(eotToken_), patience(patience_) {
  // The candidate count is beamSize × patience truncated toward zero; beam 5 with patience 0.1
  // gives 0 and stops the program, as does a non-finite or overflowing product.
  const float product = static_cast<float>(beamSize) * patience;
  maxCandidates = std::isfinite(product) && std::fabs(product) < 9.0e18f
                      ? static_cast<std::int64_t>(product)
                      : 0;
  if (maxCandidates <= 0) {
    deriviz::contractFailure(
        fmt::format("Invalid beam size {} or patience {}", beamSize, patience));
  }
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<std::int64_t>&, const MultiArray&,
                                              const std::vector<float>&) {
  deriviz::contractFailure("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<std::int64_t>&,
                                                const std::vector<float>&) {
  deriviz::contractFailure("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace dazivizi
