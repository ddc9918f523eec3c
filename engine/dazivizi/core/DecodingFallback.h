#pragma once

#include <optional>
#include <string>

#include "engine/dazivizi/core/DecodingOptions.h"

namespace dazivizi {

// The verdict on one decode attempt: whether the window must be decoded again at the next
// fallback temperature, and which rule said so.
struct DecodingFallback {
  bool needsFallback;
  std::string fallbackReason;

  // The first rule that holds, in this order: the first token too unlikely (retry,
  // "firstTokenLogProbThreshold"); no-speech probability above its threshold (no retry,
  // "silence"); compression ratio above its threshold (retry, "compressionRatioThreshold");
  // average log-probability below its threshold (retry, "logProbThreshold"). None when no rule
  // holds. Comparisons are strict, an absent threshold turns its rule off, and NaN fires none.
  static std::optional<DecodingFallback> make(const DecodingOptions& options,
                                              bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                              float compressionRatio, float avgLogProb);

  friend bool operator==(const DecodingFallback&, const DecodingFallback&) = default;
};

}  // namespace dazivizi
