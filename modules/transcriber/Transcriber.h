#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "modules/transcriber/TranscriberState.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// Loads the speech model and turns a recorded audio file into text. Used on the main thread.
// Failures are TranscriberError values or platform::CancellationError.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  virtual TranscriberState state() const = 0;
  // Loads the speech model, once.
  virtual platform::Task<void> loadModel() = 0;
  // After a failed load, resets and loads again.
  virtual platform::Task<void> retryModelLoad() = 0;
  // With no language: automatic.
  platform::Task<std::string> transcribe(std::filesystem::path audioFile) {
    return transcribe(std::move(audioFile), std::nullopt);
  }
  // `language` is a code ("auto", "en", "tl", "es", "ja", "zh", any letter case); absent means
  // automatic.
  virtual platform::Task<std::string> transcribe(std::filesystem::path audioFile,
                                                 std::optional<std::string> language) = 0;
};

}  // namespace quorvane
