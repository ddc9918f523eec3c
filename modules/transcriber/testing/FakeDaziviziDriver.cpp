/*
 * Serves the DaziviziDriver calls from first-in, first-out queues of scripted load failures,
 * transcription outcomes and actions, each call taking at most one entry from each queue it reads,
 * and records every call for tests to read back. One mutex guards all state. loadModel and answer
 * copy out what they need under the lock and release it before running the progress handler or a
 * scripted action. Those callbacks can therefore call back into the fake, for example
 * transcribeCalls(), without deadlocking on the non-recursive mutex.
 */
#include "modules/transcriber/testing/FakeDaziviziDriver.h"

#include <utility>

#include "platform/foundation/Task.h"

namespace quorvane::testing {

namespace {

[[noreturn]] void cancelled() {
  throw platform::CancellationError();
}

}  // namespace

void FakeDaziviziDriver::scriptLoadFailure(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  loadFailures_.push_back(std::move(failure));
}

void FakeDaziviziDriver::scriptText(std::string text) {
  std::lock_guard lock(mutex_);
  transcribeOutcomes_.push_back({std::move(text), nullptr});
}

void FakeDaziviziDriver::scriptTranscribeFailure(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  transcribeOutcomes_.push_back({std::nullopt, std::move(failure)});
}

void FakeDaziviziDriver::onNextTranscribe(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  transcribeActions_.push_back(std::move(action));
}

// Replaces, rather than adds to, any steps not yet reported; the next load takes all of them, even
// when no handler is set.
void FakeDaziviziDriver::scriptLoadProgress(std::vector<ModelLoadProgress> steps) {
  std::lock_guard lock(mutex_);
  loadProgress_ = std::move(steps);
}

void FakeDaziviziDriver::setLoadProgressHandler(ModelLoadProgressHandler handler) {
  std::lock_guard lock(mutex_);
  progressHandler_ = std::move(handler);
}

void FakeDaziviziDriver::loadModel(const std::string& name,
                                   const std::filesystem::path& modelStorage,
                                   std::stop_token stop) {
  std::exception_ptr failure;
  std::vector<ModelLoadProgress> steps;
  ModelLoadProgressHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the stop check, so a cancelled load still shows in loadCalls(); throwing
    // before the queues are touched leaves the scripted failure and progress for the following
    // load.
    loadCalls_.push_back({name, modelStorage, stop.stop_requested()});
    if (stop.stop_requested()) cancelled();
    if (!loadFailures_.empty()) {
      failure = loadFailures_.front();
      loadFailures_.pop_front();
    }
    steps = std::exchange(loadProgress_, {});
    handler = progressHandler_;
  }
  // Progress is reported before a scripted failure is rethrown, so a failing load still delivers
  // its steps.
  if (handler) {
    for (const auto& step : steps) handler(step);
  }
  if (failure) std::rethrow_exception(failure);
}

std::string FakeDaziviziDriver::transcribe(const std::filesystem::path& audioFile,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt,
                                           std::stop_token stop) {
  return answer({audioFile, std::nullopt, language, prompt}, stop);
}

std::string FakeDaziviziDriver::transcribe(const std::vector<float>& samples,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt,
                                           std::stop_token stop) {
  return answer({{}, samples, language, prompt}, stop);
}

std::string FakeDaziviziDriver::answer(TranscribeCall call, const std::stop_token& stop) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (!transcribeActions_.empty()) {
      action = std::move(transcribeActions_.front());
      transcribeActions_.pop_front();
    }
  }
  // The stop flag is read after the action, and the call is recorded only then, so an action that
  // requests a stop shows up in stopRequested, and an action that reads transcribeCalls() does not
  // yet see this call.
  if (action) action();
  call.stopRequested = stop.stop_requested();
  Outcome outcome{"hello", nullptr};
  {
    std::lock_guard lock(mutex_);
    transcribeCalls_.push_back(std::move(call));
    if (!transcribeOutcomes_.empty()) {
      outcome = std::move(transcribeOutcomes_.front());
      transcribeOutcomes_.pop_front();
    }
  }
  // A scripted failure takes precedence over any text.
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return *outcome.text;
}

std::vector<FakeDaziviziDriver::LoadCall> FakeDaziviziDriver::loadCalls() const {
  std::lock_guard lock(mutex_);
  return loadCalls_;
}

std::vector<FakeDaziviziDriver::TranscribeCall> FakeDaziviziDriver::transcribeCalls() const {
  std::lock_guard lock(mutex_);
  return transcribeCalls_;
}

}  // namespace quorvane::testing
