#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/ChunkingStrategy.h"
#include "engine/dazivizi/core/DecodingTask.h"
#include "engine/dazivizi/core/SeekClip.h"
#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// Every per-request decoding setting. A plain value: every field can be read and written.
// Coded as one object whose keys are the field names; absent optionals write no key.
struct DecodingOptions {
  // The initializer's arguments, each with its default. Three of them are resolved when the
  // options are made: `detectLanguage` absent means "not usePrefillPrompt", `supressTokens`
  // absent means an empty list, `concurrentWorkerCount` absent means 16.
  struct Arguments {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language = {};
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage = {};
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp = {};
    std::optional<std::int64_t> maxWindowSeek = {};
    std::vector<float> clipTimestamps = {};
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int64_t>> promptTokens = {};
    std::optional<std::vector<std::int64_t>> prefixTokens = {};
    bool suppressBlank = false;
    std::optional<std::vector<std::int64_t>> supressTokens = {};
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<std::int64_t> concurrentWorkerCount = {};
    std::optional<ChunkingStrategy> chunkingStrategy = {};
  };

  DecodingOptions() : DecodingOptions(Arguments{}) {}
  explicit DecodingOptions(Arguments arguments);

  bool verbose;
  DecodingTask task;
  std::optional<std::string> language;
  float temperature;
  float temperatureIncrementOnFallback;
  std::int64_t temperatureFallbackCount;
  std::int64_t sampleLength;
  std::int64_t topK;
  bool usePrefillPrompt;
  bool usePrefillCache;
  bool detectLanguage;
  bool skipSpecialTokens;
  bool withoutTimestamps;
  bool wordTimestamps;
  std::optional<float> maxInitialTimestamp;
  std::optional<std::int64_t> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime;
  std::optional<std::vector<std::int64_t>> promptTokens;
  std::optional<std::vector<std::int64_t>> prefixTokens;
  bool suppressBlank;
  std::vector<std::int64_t> supressTokens;
  std::optional<float> compressionRatioThreshold;
  std::optional<float> logProbThreshold;
  std::optional<float> firstTokenLogProbThreshold;
  std::optional<float> noSpeechThreshold;
  std::int64_t concurrentWorkerCount;
  std::optional<ChunkingStrategy> chunkingStrategy;

  // The clip timestamps as (start, end) sample pairs at 16 kHz, in the list's order: an empty
  // list is the one clip (0, contentFrames), an odd count ends at contentFrames. Nothing is
  // sorted or clamped to the audio.
  std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

  deriviz::Json encode() const;
  // Holds exactly what the document says: no defaults or derivations are applied, and an absent
  // optional threshold reads as absent (its rule off).
  static DecodingOptions decode(const deriviz::Json& json, std::string_view where = "");
};

}  // namespace dazivizi
