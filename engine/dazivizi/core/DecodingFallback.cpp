/*
 * Turns one decode attempt's quality figures into a retry verdict; the rules are tried in a fixed
 * order and the first that holds decides.
 */
#include "engine/dazivizi/core/DecodingFallback.h"

namespace dazivizi {

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
                                                       bool isFirstTokenLogProbTooLow,
                                                       float noSpeechProb, float compressionRatio,
                                                       float avgLogProb) {
  if (isFirstTokenLogProbTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
  // Example with the default thresholds: noSpeechProb 0.7 and compressionRatio 3.0 give "silence",
  // so the window is not retried even though its ratio is above 2.4.
  if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold) {
    return DecodingFallback{false, "silence"};
  }
  if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold) {
    return DecodingFallback{true, "compressionRatioThreshold"};
  }
  if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
    return DecodingFallback{true, "logProbThreshold"};
  }
  return std::nullopt;
}

}  // namespace dazivizi
