#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/TranscriptionTimings.h"

namespace dazivizi {

// The report handed to a progress callback after each sampled token.
struct TranscriptionProgress {
  TranscriptionProgress(TranscriptionTimings timings, std::string text,
                        std::vector<std::int64_t> tokens, std::optional<float> temperature,
                        std::optional<float> avgLogprob, std::optional<float> compressionRatio,
                        std::int64_t windowId = 0)
      : timings(std::move(timings)),
        text(std::move(text)),
        tokens(std::move(tokens)),
        temperature(temperature),
        avgLogprob(avgLogprob),
        compressionRatio(compressionRatio),
        windowId(windowId) {}

  TranscriptionTimings timings;
  std::string text;
  std::vector<std::int64_t> tokens;
  std::optional<float> temperature;
  std::optional<float> avgLogprob;
  std::optional<float> compressionRatio;
  std::int64_t windowId = 0;
};

// A progress callback: false asks the decoder to stop the current window early; true or no
// answer lets it go on. May be called from any thread, concurrently with further decoding.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

}  // namespace dazivizi
