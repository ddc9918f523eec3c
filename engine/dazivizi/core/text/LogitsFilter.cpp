/*
 * Implements the per-step logit filters: each takes the logits by value, writes negative infinity
 * at the banned vocabulary positions and returns the array. Positions are {0, 0, token} triples
 * into the last dimension, and the ban and banAt helpers hold every range or index to the
 * vocabulary size. The suppress-tokens filter bans a fixed list at every step, while the blank
 * filter bans whitespace and end only at the first sampled position. The timestamp rules keep
 * timestamps paired and never decreasing, and force a timestamp when the timestamps jointly
 * outweigh every other token. The language filter leaves only language tokens from sampleBegin on.
 */
#include "engine/dazivizi/core/text/LogitsFilter.h"

#include <algorithm>
#include <cmath>

#include "engine/dazivizi/core/text/LogitsMath.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi {

using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

// Under softmax, negative infinity becomes a probability of exactly zero.
constexpr Half kBanned = Half::negativeInfinity();

std::vector<std::vector<std::int64_t>> indexesOf(const std::vector<std::int64_t>& tokens) {
  std::vector<std::vector<std::int64_t>> indexes;
  indexes.reserve(tokens.size());
  // The two leading zeros address the first entry of the first two dimensions, and the token picks
  // the position in the last.
  for (const auto token : tokens) indexes.push_back({0, 0, token});
  return indexes;
}

// Bans the ids lower ..< upper of the last dimension, held to the vocabulary.
void ban(MultiArray& logits, std::int64_t lower, std::int64_t upper) {
  const std::int64_t size = logits.shape().back();
  // Clamping keeps any range inside the vocabulary. With size 51865, the range -5 to 70000 becomes
  // 0 to 51865, and an inverted range such as 10 to 3 becomes empty.
  lower = std::clamp<std::int64_t>(lower, 0, size);
  upper = std::clamp<std::int64_t>(upper, lower, size);
  deriviz::fillLastDimension(logits, {lower, upper}, kBanned);
}

// Writes the ban at every index that lies inside the logits; ids outside the vocabulary are
// skipped rather than allowed to stop the step.
void banAt(MultiArray& logits, const std::vector<std::vector<std::int64_t>>& indexes) {
  const std::int64_t size = logits.shape().back();
  // Fast path: a single fill call is used when every entry is a well-formed triple inside the
  // vocabulary.
  const bool allInside = std::all_of(indexes.begin(), indexes.end(), [&](const auto& index) {
    return index.size() == 3 && index[2] >= 0 && index[2] < size;
  });
  if (allInside) {
    deriviz::fill(logits, indexes, kBanned);
    return;
  }
  for (const auto& index : indexes) {
    // Fallback: each valid entry is banned on its own, and malformed or out-of-range entries are
    // skipped.
    if (index.size() == 3 && index[2] >= 0 && index[2] < size) ban(logits, index[2], index[2] + 1);
  }
}

}  // namespace

SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> tokens)
    : suppressTokens(std::move(tokens)), suppressTokenIndexes(indexesOf(suppressTokens)) {}

MultiArray SuppressTokensFilter::filterLogits(MultiArray logits, const std::vector<std::int64_t>&) {
  // The tokens so far are ignored; the same list is banned at every step.
  banAt(logits, suppressTokenIndexes);
  return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens_, std::int64_t sampleBegin_)
    : specialTokens(specialTokens_),
      sampleBegin(sampleBegin_),
      suppressTokenIndexes(indexesOf({specialTokens_.whitespaceToken, specialTokens_.endToken})) {}

MultiArray SuppressBlankFilter::filterLogits(MultiArray logits,
                                             const std::vector<std::int64_t>& tokens) {
  // This fires only when the sequence length equals sampleBegin, at the first sampled position, so
  // the output cannot open with whitespace or end at once.
  if (static_cast<std::int64_t>(tokens.size()) == sampleBegin) banAt(logits, suppressTokenIndexes);
  return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens_, std::int64_t sampleBegin_,
                                           std::optional<std::int64_t> maxInitialTimestampIndex_,
                                           bool isModelMultilingual_)
    : specialTokens(specialTokens_),
      sampleBegin(sampleBegin_),
      maxInitialTimestampIndex(maxInitialTimestampIndex_),
      isModelMultilingual(isModelMultilingual_) {}

std::optional<std::int64_t> TimestampRulesFilter::sampleBeginFor(
    const std::vector<std::int64_t>& tokens) const {
  // For a model that is not multilingual, the configured sampleBegin is used as it is.
  if (!isModelMultilingual) return sampleBegin;
  // A previous-text prompt goes before the start-of-transcript token, so the task token is
  // looked for in the three tokens from there on.
  const auto start = std::find(tokens.begin(), tokens.end(), specialTokens.startOfTranscriptToken);
  const auto from = start == tokens.end() ? tokens.begin() : start;
  // The window holds at most three tokens, starting at the start-of-transcript token, or at the
  // very beginning when that token is absent.
  const auto to = tokens.end() - from > 3 ? from + 3 : tokens.end();
  const auto task = std::find_if(from, to, [&](std::int64_t token) {
    return token == specialTokens.transcribeToken || token == specialTokens.translateToken;
  });
  // When no task token is in the window, no timestamp rule applies at this step.
  if (task == to) return std::nullopt;
  // Sampling begins right after the task token, but never before the configured value. For
  // example, with start-of-transcript at 4, language at 5 and transcribe at 6, it begins at 7.
  return std::max<std::int64_t>(task - tokens.begin() + 1, sampleBegin);
}

MultiArray TimestampRulesFilter::filterLogits(MultiArray logits,
                                              const std::vector<std::int64_t>& tokens) {
  const auto n = static_cast<std::int64_t>(tokens.size());
  const auto begin = sampleBeginFor(tokens);
  if (!begin || n < *begin) return logits;
  const std::int64_t s = *begin;
  const std::int64_t timeBegin = specialTokens.timeTokenBegin;
  const std::int64_t vocabulary = logits.shape().back();
  // Once sampling begins, the no-timestamps token is banned, so timestamps stay in use.
  banAt(logits, {{0, 0, specialTokens.noTimestampsToken}});
  if (s < n) {
    const auto last = tokens.back();
    const bool lastWasTimestamp = last >= timeBegin;
    // With fewer than two sampled tokens, the penultimate one counts as a timestamp. So a first
    // sampled timestamp falls into the branch that bans all timestamps next.
    const bool penultimateWasTimestamp =
        n - s < 2 || tokens[static_cast<std::size_t>(n - 2)] >= timeBegin;
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        // Two timestamps in a row close a pair, so every id from timeBegin up is banned and the
        // next token cannot be a timestamp.
        ban(logits, timeBegin, vocabulary);
      } else {
        // A lone timestamp after text must be closed, so every id below the end token is banned.
        ban(logits, 0, specialTokens.endToken);
      }
    }
    std::optional<std::int64_t> lastTimestamp;
    for (auto i = static_cast<std::size_t>(s); i < tokens.size(); ++i) {
      if (tokens[i] >= timeBegin) lastTimestamp = tokens[i];
    }
    if (lastTimestamp) {
      // Timestamps never go backwards. Right after a lone timestamp T, the ban stops before T, so
      // the closing timestamp may equal T. Otherwise T itself is banned too, so the next timestamp
      // is strictly later.
      const std::int64_t bound =
          lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
      ban(logits, timeBegin, bound);
    }
  }
  // When the timestamps' combined mass beats every single other token, all non-timestamp ids are
  // banned and a timestamp is forced.
  if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeBegin)) {
    ban(logits, 0, timeBegin);
  }
  return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
    const MultiArray& logits, std::int64_t timeTokenBegin) {
  const logits::HalfView view(logits);
  const auto bits = view.bits();
  const auto offset = static_cast<std::size_t>(
      std::clamp<std::int64_t>(timeTokenBegin, 0, static_cast<std::int64_t>(bits.size())));
  // Both sides are log-probabilities under one softmax, so its normaliser cancels: the log of
  // the timestamps' summed mass against the best other logit.
  const float timestamps = logits::logSumExp(bits.subspan(offset));
  // Example: two timestamp logits of 1 give log(2e) ≈ 1.69. The result is true if no other logit
  // reaches that, so a best other logit of 1.5 still yields true.
  return !logits::anyAtLeast(bits.first(offset), timestamps);
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens_,
                                           std::int64_t logitsDim_, std::int64_t sampleBegin_)
    : allLanguageTokens(std::move(allLanguageTokens_)),
      logitsDim(logitsDim_),
      sampleBegin(sampleBegin_),
      nonLanguageTokenIndexes(getNonLanguageTokenIndexes(logitsDim_, allLanguageTokens)) {}

std::vector<std::vector<std::int64_t>> LanguageLogitsFilter::getNonLanguageTokenIndexes(
    std::int64_t logitsDim, const std::set<std::int64_t>& allLanguageTokens) {
  std::vector<std::vector<std::int64_t>> indexes;
  // Every id below logitsDim that is not a language token gets one triple, built once in the
  // constructor and reused at each step.
  for (std::int64_t token = 0; token < logitsDim; ++token) {
    if (!allLanguageTokens.contains(token)) indexes.push_back({0, 0, token});
  }
  return indexes;
}

MultiArray LanguageLogitsFilter::filterLogits(MultiArray logits,
                                              const std::vector<std::int64_t>& tokens) {
  // Unlike the blank filter, which fires once, this bans at every step from sampleBegin on.
  if (static_cast<std::int64_t>(tokens.size()) >= sampleBegin)
    banAt(logits, nonLanguageTokenIndexes);
  return logits;
}

}  // namespace dazivizi
