#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "modules/recorder/RecorderError.h"

namespace quorvane {

// A finished recording: its 16 kHz mono WAV file and its length.
struct RecordingResult {
  std::filesystem::path fileURL;
  double duration = 0;  // sampleCount / 16000, in seconds
  std::int64_t sampleCount = 0;

  static RecordingResult of(std::filesystem::path file, std::int64_t sampleCount) {
    return RecordingResult{std::move(file), static_cast<double>(sampleCount) / 16000.0,
                           sampleCount};
  }

  friend bool operator==(const RecordingResult&, const RecordingResult&) = default;
};

// What a stop hands back: the recording, or why there is none.
using RecordingOutcome = std::expected<RecordingResult, RecorderError>;

}  // namespace quorvane
