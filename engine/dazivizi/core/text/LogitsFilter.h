#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/dazivizi/core/text/SpecialTokens.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// Edits a step's logits ([1, 1, V] half precision) in place before the sampler reads them, by
// banning tokens: writing negative infinity over their scores. Answers the same (shared) array.
// Filters hold no state between calls and may be shared.
class LogitsFiltering {
 public:
  virtual ~LogitsFiltering() = default;
  virtual platform::ml::MultiArray filterLogits(platform::ml::MultiArray logits,
                                                const std::vector<std::int64_t>& tokens) = 0;
};

// Bans a fixed list of tokens at every step.
class SuppressTokensFilter : public LogitsFiltering {
 public:
  explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);
  platform::ml::MultiArray filterLogits(platform::ml::MultiArray logits,
                                        const std::vector<std::int64_t>& tokens) override;

  const std::vector<std::int64_t> suppressTokens;
  const std::vector<std::vector<std::int64_t>> suppressTokenIndexes;
};

// Bans the lone space and the end token at the first sampled position only (when the token list
// counts exactly `sampleBegin`), so a window does not open with a blank.
class SuppressBlankFilter : public LogitsFiltering {
 public:
  SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);
  platform::ml::MultiArray filterLogits(platform::ml::MultiArray logits,
                                        const std::vector<std::int64_t>& tokens) override;

  const SpecialTokens specialTokens;
  const std::int64_t sampleBegin;
  const std::vector<std::vector<std::int64_t>> suppressTokenIndexes;
};

// Keeps timestamps well formed: never the no-timestamps token, timestamps in pairs and never
// decreasing, and no text while the timestamps together are more likely than the best text
// token.
class TimestampRulesFilter : public LogitsFiltering {
 public:
  TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                       std::optional<std::int64_t> maxInitialTimestampIndex,
                       bool isModelMultilingual);
  platform::ml::MultiArray filterLogits(platform::ml::MultiArray logits,
                                        const std::vector<std::int64_t>& tokens) override;

  // Where sampling begins in `tokens`: `sampleBegin` for an English-only model; for a
  // multilingual one, one past the task token at or after the start-of-transcript token (held
  // to at least `sampleBegin`), none when the prompt has no such task token.
  std::optional<std::int64_t> sampleBeginFor(const std::vector<std::int64_t>& tokens) const;
  // Whether the timestamps' total probability is above every other token's.
  static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
      const platform::ml::MultiArray& logits, std::int64_t timeTokenBegin);

  const SpecialTokens specialTokens;
  const std::int64_t sampleBegin;
  // Kept as the options give it; no rule reads it.
  const std::optional<std::int64_t> maxInitialTimestampIndex;
  const bool isModelMultilingual;
};

// Bans everything but the language tokens, once the token list counts `sampleBegin`.
class LanguageLogitsFilter : public LogitsFiltering {
 public:
  LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                       std::int64_t sampleBegin);
  platform::ml::MultiArray filterLogits(platform::ml::MultiArray logits,
                                        const std::vector<std::int64_t>& tokens) override;

  static std::vector<std::vector<std::int64_t>> getNonLanguageTokenIndexes(
      std::int64_t logitsDim, const std::set<std::int64_t>& allLanguageTokens);

  const std::set<std::int64_t> allLanguageTokens;
  const std::int64_t logitsDim;
  const std::int64_t sampleBegin;
  const std::vector<std::vector<std::int64_t>> nonLanguageTokenIndexes;
};

}  // namespace dazivizi
