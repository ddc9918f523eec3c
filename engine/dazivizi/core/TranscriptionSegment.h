#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/WordTiming.h"
#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// One timed stretch of a transcript: its text, tokens and the quality figures of the decode that
// produced it. Times are seconds from the start of the run's audio; `seek` is in samples.
struct TranscriptionSegment {
  std::int64_t id = 0;
  std::int64_t seek = 0;
  float start = 0.0f;
  float end = 0.0f;
  std::string text = {};
  std::vector<std::int64_t> tokens = {};
  // One map per token: the token's id to its log-probability.
  std::vector<std::map<std::int64_t, float>> tokenLogProbs{{}};
  float temperature = 1.0f;
  float avgLogprob = 0.0f;
  float compressionRatio = 1.0f;
  float noSpeechProb = 0.0f;
  // Absent unless word timings were asked for; absent and empty are different.
  std::optional<std::vector<WordTiming>> words = {};

  float duration() const { return end - start; }

  friend bool operator==(const TranscriptionSegment& a, const TranscriptionSegment& b);
  std::size_t hashValue() const;

  deriviz::Json encode() const;
  static TranscriptionSegment decode(const deriviz::Json& json, std::string_view where = "");
};

}  // namespace dazivizi

template <>
struct std::hash<dazivizi::TranscriptionSegment> {
  std::size_t operator()(const dazivizi::TranscriptionSegment& segment) const {
    return segment.hashValue();
  }
};
