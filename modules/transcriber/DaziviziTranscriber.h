#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/transcriber/DaziviziDriver.h"
#include "modules/transcriber/ModelLoadProgress.h"
#include "modules/transcriber/Transcriber.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// The transcriber the dictation core calls: one shared model load, a failed load remembered
// until a retry, the language checked first, one transcription inside the engine at a time in
// order of arrival, and blank output rejected. A main-thread object: every operation is entered
// and every field touched on the main thread; the driver works on the environment's worker
// queue while the caller's task is suspended.
class DaziviziTranscriber final : public Transcriber,
                                  public std::enable_shared_from_this<DaziviziTranscriber> {
  struct Passkey {};

 public:
  // "openai_whisper-base".
  static const std::string& defaultModelName();
  // The application's data folder, where the model hub keeps its downloads. Nothing is created
  // here; the driver creates the folder when it loads.
  static std::filesystem::path defaultModelStorage();

  // Stores the values and does nothing else: no file is touched and no load starts.
  static std::shared_ptr<DaziviziTranscriber> create(platform::TaskEnvironment environment,
                                                     std::shared_ptr<DaziviziDriver> driver,
                                                     std::string modelName,
                                                     std::filesystem::path modelStorage);
  // With the default model name and storage.
  static std::shared_ptr<DaziviziTranscriber> create(platform::TaskEnvironment environment,
                                                     std::shared_ptr<DaziviziDriver> driver);

  DaziviziTranscriber(Passkey, platform::TaskEnvironment environment,
                      std::shared_ptr<DaziviziDriver> driver, std::string modelName,
                      std::filesystem::path modelStorage);

  TranscriberState state() const override { return state_; }
  // How the load in flight (or the last one) advanced; none before any report. Reports reach
  // the main thread in order; `onProgress` is called after each.
  const std::optional<ModelLoadProgress>& loadProgress() const { return loadProgress_; }
  void setLoadProgressObserver(std::function<void()> onProgress);
  // Returns at once once a load succeeded; reports a stored failure again without calling the
  // driver; otherwise starts the load or joins the one in flight. A caller's cancellation
  // neither stops the load nor ends its wait.
  platform::Task<void> loadModel() override;
  // Clears a stored failure, then loads as loadModel() does.
  platform::Task<void> retryModelLoad() override;
  // Asks the load in flight, if any, to stop (the application quits): a download ends at once
  // and the load fails.
  void stopLoading();

  using Transcriber::transcribe;
  platform::Task<std::string> transcribe(std::filesystem::path audioFile,
                                         std::optional<std::string> language) override;
  // The trimmed text of the file. `prompt` goes to the driver untouched.
  platform::Task<std::string> transcribe(std::filesystem::path audioFile,
                                         std::optional<std::string> language,
                                         std::optional<std::string> prompt);
  // The same for a recording that has no file: its 16 kHz mono samples.
  platform::Task<std::string> transcribeSamples(std::shared_ptr<const std::vector<float>> samples,
                                                std::optional<std::string> language,
                                                std::optional<std::string> prompt);

 private:
  // nullopt: the load succeeded.
  using LoadOutcome = std::optional<TranscriberError>;
  struct SharedLoad;
  struct SlotGrant {};

  // No code or "auto" (any case): automatic. A supported code: that code in lower case.
  // Anything else: unsupportedLanguage with the code as passed.
  static std::optional<std::string> validate(const std::optional<std::string>& language);

  static platform::Task<void> loadModelTask(std::shared_ptr<DaziviziTranscriber> self);
  static platform::Task<void> retryTask(std::shared_ptr<DaziviziTranscriber> self);
  static platform::Task<void> joinLoad(std::shared_ptr<SharedLoad> load);
  static platform::Task<void> runLoad(std::weak_ptr<DaziviziTranscriber> owner,
                                      std::shared_ptr<SharedLoad> load,
                                      std::shared_ptr<DaziviziDriver> driver, std::string modelName,
                                      std::filesystem::path modelStorage,
                                      std::shared_ptr<platform::WorkerQueue> queue);
  static platform::Task<std::string> transcribeTask(
      std::shared_ptr<DaziviziTranscriber> self, std::filesystem::path audioFile,
      std::shared_ptr<const std::vector<float>> samples, std::optional<std::string> language,
      std::optional<std::string> prompt);
  static platform::Task<void> acquireInference(std::shared_ptr<DaziviziTranscriber> self);
  void releaseInference();

  platform::TaskEnvironment environment_;
  std::shared_ptr<DaziviziDriver> driver_;
  std::string modelName_;
  std::filesystem::path modelStorage_;
  std::shared_ptr<SharedLoad> inFlightLoad_;
  platform::TaskHandle loadTask_;
  bool modelLoaded_ = false;
  bool inferenceActive_ = false;
  std::deque<platform::Continuation<SlotGrant>> inferenceWaiters_;
  TranscriberState state_ = TranscriberState::uninitialized();
  std::optional<ModelLoadProgress> loadProgress_;
  std::function<void()> loadProgressObserver_;
};

}  // namespace quorvane
