#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/dazivizi/core/DecodingOptions.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// The answer of a sampler: the window's tokens and log-probabilities so far, the new one last.
struct SamplingResult {
  std::vector<std::int64_t> tokens;
  std::vector<float> logProbs;
  bool completed;
};

// Picks the next token from a step's filtered logits ([1, 1, V] half precision).
class TokenSampling {
 public:
  virtual ~TokenSampling() = default;
  // The lists with the picked token and its log-probability appended; completed when the pick
  // is the end token.
  virtual SamplingResult update(const std::vector<std::int64_t>& tokens,
                                const platform::ml::MultiArray& logits,
                                const std::vector<float>& logProbs) = 0;
  // The lists of the finished window, ending with the end token.
  virtual SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                                  const std::vector<float>& logProbs) = 0;
};

// A uniform random number in [0, 1).
using RandomSource = std::function<float()>;
// Draws from the system's random number generator, seeded afresh per thread.
RandomSource systemRandomSource();

// At temperature 0 the most likely token; at any other temperature a draw among the `topK` most
// likely, with probabilities from the softmax of the logits over the temperature. The
// log-probability is that of the temperature-scaled softmax over the whole vocabulary.
class GreedyTokenSampler : public TokenSampling {
 public:
  GreedyTokenSampler(platform::ml::Half temperature, std::int64_t eotToken,
                     DecodingOptions decodingOptions, RandomSource random = systemRandomSource());

  platform::ml::Half temperature;
  std::int64_t eotToken;
  DecodingOptions decodingOptions;

  SamplingResult update(const std::vector<std::int64_t>& tokens,
                        const platform::ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                          const std::vector<float>& logProbs) override;

  // The `k` most likely tokens with their probabilities under the temperature-scaled softmax,
  // most likely first; equal logits in ascending id order. k is held to 1 ... V.
  std::vector<std::pair<std::int64_t, float>> topK(const platform::ml::MultiArray& logits,
                                                   std::int64_t k) const;

 private:
  std::pair<std::int64_t, float> sample(const platform::ml::MultiArray& logits);

  RandomSource random_;
};

// Beam search is not offered: constructing one with an empty beam, and every use, stops the
// program.
class BeamSearchTokenSampler : public TokenSampling {
 public:
  BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience = 1.0f);

  std::int64_t beamSize;
  std::int64_t eotToken;
  float patience;
  std::int64_t maxCandidates;
  std::vector<float> finishedSequences;

  void reset() { finishedSequences.clear(); }
  SamplingResult update(const std::vector<std::int64_t>& tokens,
                        const platform::ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                          const std::vector<float>& logProbs) override;
};

}  // namespace dazivizi
