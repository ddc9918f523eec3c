#pragma once

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/transcriber/DaziviziDriver.h"

namespace quorvane::testing {

// A scripted engine driver. Each call takes the next scripted outcome (a text or a failure);
// with none scripted, loads succeed and transcriptions answer "hello". Every call is recorded.
// Thread-safe: the transcriber calls it on a worker.
class FakeDaziviziDriver final : public DaziviziDriver {
 public:
  struct LoadCall {
    std::string name;
    std::filesystem::path modelStorage;
    bool stopRequested = false;  // when the call began
  };
  struct TranscribeCall {
    std::filesystem::path audioFile;  // empty for samples held in memory
    std::optional<std::vector<float>> samples;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    bool stopRequested = false;  // when the call returned
  };

  void scriptLoadFailure(std::exception_ptr failure);
  void scriptText(std::string text);
  void scriptTranscribeFailure(std::exception_ptr failure);
  // Runs during the next transcription, before its outcome is taken (for example to look at
  // the transcriber's state while the engine works).
  void onNextTranscribe(std::function<void()> action);

  // Reported, in order, during the next load.
  void scriptLoadProgress(std::vector<ModelLoadProgress> steps);

  // A load whose stop was requested fails with CancellationError, as the live one does.
  void loadModel(const std::string& name, const std::filesystem::path& modelStorage,
                 std::stop_token stop) override;
  void setLoadProgressHandler(ModelLoadProgressHandler handler) override;
  std::string transcribe(const std::filesystem::path& audioFile,
                         const std::optional<std::string>& language,
                         const std::optional<std::string>& prompt, std::stop_token stop) override;
  std::string transcribe(const std::vector<float>& samples,
                         const std::optional<std::string>& language,
                         const std::optional<std::string>& prompt, std::stop_token stop) override;

  std::vector<LoadCall> loadCalls() const;
  std::vector<TranscribeCall> transcribeCalls() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::exception_ptr> loadFailures_;
  struct Outcome {
    std::optional<std::string> text;
    std::exception_ptr failure;
  };
  std::string answer(TranscribeCall call, const std::stop_token& stop);

  std::deque<Outcome> transcribeOutcomes_;
  std::deque<std::function<void()>> transcribeActions_;
  std::vector<LoadCall> loadCalls_;
  std::vector<ModelLoadProgress> loadProgress_;
  ModelLoadProgressHandler progressHandler_;
  std::vector<TranscribeCall> transcribeCalls_;
};

}  // namespace quorvane::testing
