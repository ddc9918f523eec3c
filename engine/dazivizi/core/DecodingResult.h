#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/DecodingCache.h"
#include "engine/dazivizi/core/DecodingFallback.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"

namespace dazivizi {

// Everything one decode attempt of one window produced.
struct DecodingResult {
  std::string language;
  std::map<std::string, float> languageProbs;
  std::vector<std::int64_t> tokens;
  // One single-entry map per token: the token's id to its log-probability.
  std::vector<std::map<std::int64_t, float>> tokenLogProbs;
  std::string text;
  float avgLogProb = 0;
  float noSpeechProb = 0;
  float temperature = 0;
  float compressionRatio = 0;
  std::optional<DecodingCache> cache;
  std::optional<TranscriptionTimings> timings;
  std::optional<DecodingFallback> fallback;

  // Empty texts and lists, zero numbers, and no cache, timings or verdict.
  static const DecodingResult& emptyResults();
};

}  // namespace dazivizi
