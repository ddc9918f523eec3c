#pragma once

#include <optional>
#include <string>

namespace quorvane {

// The title of the last terminal transcription outcome, shown in the status menu's transcription
// row in place of the model's state until the next dictation, re-transcription or model retry.
class TranscriptionFeedback final {
 public:
  // A recording, a history re-transcription or a model retry begins.
  void begin() { terminalTitle_.reset(); }
  // A terminal outcome: no speech, a failure, an interruption, a personalization warning.
  void finish(std::string title) { terminalTitle_ = std::move(title); }
  // The terminal title when one is held (even an empty one), else `modelTitle`.
  std::string title(const std::string& modelTitle) const {
    return terminalTitle_ ? *terminalTitle_ : modelTitle;
  }
  const std::optional<std::string>& terminalTitle() const { return terminalTitle_; }

 private:
  std::optional<std::string> terminalTitle_;
};

}  // namespace quorvane
