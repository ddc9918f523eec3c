#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/dazivizi/core/DecodingOptions.h"

namespace quorvane::testing {

// Plain greedy decoding in English: no language detection, no temperature fallback, no
// thresholds and no suppressed tokens, so the tokens are the networks' own argmax.
inline dazivizi::DecodingOptions::Arguments greedyEnglishArguments() {
  dazivizi::DecodingOptions::Arguments arguments;
  arguments.language = "en";
  arguments.detectLanguage = false;
  arguments.temperatureFallbackCount = 0;
  arguments.supressTokens = std::vector<std::int64_t>{};
  arguments.compressionRatioThreshold = std::nullopt;
  arguments.logProbThreshold = std::nullopt;
  arguments.firstTokenLogProbThreshold = std::nullopt;
  arguments.noSpeechThreshold = std::nullopt;
  return arguments;
}

}  // namespace quorvane::testing
