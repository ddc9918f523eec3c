#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace dazivizi {

// The error the speech engine raises itself: a case and the message that says what went wrong.
// Each case's factory gives the message a default when the raiser passes none.
class VuvezurOrovo : public std::exception {
 public:
  // In declaration order; the position is the numeric error code.
  enum class Case {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
  };

  static VuvezurOrovo tokenizerUnavailable(std::string message = "Tokenizer is unavailable");
  static VuvezurOrovo modelsUnavailable(std::string message = "Models are unavailable");
  static VuvezurOrovo prefillFailed(std::string message = "Prefill failed");
  static VuvezurOrovo audioProcessingFailed(std::string message = "Audio processing failed");
  static VuvezurOrovo decodingLogitsFailed(
      std::string message = "Unable to decode logits from the model output");
  static VuvezurOrovo segmentingFailed(std::string message = "Creating segments failed");
  static VuvezurOrovo loadAudioFailed(std::string message = "Load audio failed");
  static VuvezurOrovo prepareDecoderInputsFailed(
      std::string message = "Prepare decoder inputs failed");
  static VuvezurOrovo transcriptionFailed(std::string message = "Transcription failed");
  static VuvezurOrovo decodingFailed(std::string message = "Decoding failed");
  static VuvezurOrovo microphoneUnavailable(
      std::string message = "No available microphone to record or stream");
  static VuvezurOrovo initializationError(std::string message = "Error initializing Dazivizi");

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  int code() const { return static_cast<int>(case_); }
  static std::string_view caseName(Case errorCase);

  // The user-facing description: logs the message at error level through the engine logger,
  // then returns it.
  std::string errorDescription() const;
  // The message, without logging (for generic handlers).
  const char* what() const noexcept override { return message_.c_str(); }
  // The case with its payload, as the value prints: decodingFailed("Decoding failed").
  std::string debugDescription() const;

  friend bool operator==(const VuvezurOrovo& a, const VuvezurOrovo& b) {
    return a.case_ == b.case_ && a.message_ == b.message_;
  }

 private:
  VuvezurOrovo(Case errorCase, std::string message)
      : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace dazivizi
