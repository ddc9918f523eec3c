/*
 * Holds one dictation at a time, from begin() to complete(): its identifier, the configuration and
 * mode it began with, and the recording, duration and transcript as later steps report them. Each
 * step checks the identifier through matches(). The steps that add a transcript or read the
 * finished record also check isCurrent(), which fails once suspend() has cleared valid_.
 * finishCapture() and recordingFinished() set finalizing_, and a suspension then keeps the held
 * dictation and its protected file until complete() releases it.
 */
#include "app/dictation/DictationWorkCoordinator.h"

namespace quorvane {

DictationWorkCoordinator::DictationWorkCoordinator(std::shared_ptr<const platform::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::SystemClock>()) {}

std::set<std::filesystem::path> DictationWorkCoordinator::protectedFileURLs() const {
  // An empty set before recordingFinished() has given a file, or when nothing is held.
  if (!fileURL_) return {};
  return {*fileURL_};
}

std::optional<platform::Uuid> DictationWorkCoordinator::begin(
    DictationConfiguration configuration, DictationMode mode,
    std::optional<platform::WallTime> createdAt) {
  // A second begin() is refused until complete() or a suspension clears id_, so only one dictation
  // is ever held.
  if (isBusy() || suspended_) return std::nullopt;
  id_ = platform::Uuid::random();
  captured_ = std::move(configuration);
  capturedMode_ = mode;
  createdAt_ = createdAt ? *createdAt : clock_->now();
  // A new dictation starts with no recording, duration or transcript, so completion() stays absent
  // until each one is reported.
  duration_.reset();
  transcript_.reset();
  fileURL_.reset();
  // Only begin() sets valid_, so a dictation invalidated by suspend() never becomes current again,
  // even after resume().
  valid_ = true;
  finalizing_ = false;
  return id_;
}

std::optional<platform::Uuid> DictationWorkCoordinator::finishCapture(DictationMode mode) {
  if (!id_) return std::nullopt;
  // Once finalizing, later calls are refused, so capture ends only once.
  if (finalizing_) return std::nullopt;
  // A stop in the other mode is refused; for example, a push-to-talk release does not end a
  // hands-free dictation.
  if (capturedMode_ != mode) return std::nullopt;
  finalizing_ = true;
  return id_;
}

void DictationWorkCoordinator::recordingFinished(const platform::Uuid& id,
                                                 const std::filesystem::path& fileURL,
                                                 std::optional<double> duration) {
  if (!matches(id)) return;
  // Dot and dot-dot components resolved on the text alone: symbolic links stay as they are.
  fileURL_ = fileURL.lexically_normal();
  duration_ = duration;
  // This is set even when finishCapture() was never called, so a later suspend() still keeps this
  // dictation and its file held.
  finalizing_ = true;
}

void DictationWorkCoordinator::transcriptionFinished(const platform::Uuid& id, std::string rawText,
                                                     std::string finalText) {
  if (!isCurrent(id)) return;
  transcript_ = Transcript{std::move(rawText), std::move(finalText)};
}

bool DictationWorkCoordinator::isCurrent(const platform::Uuid& id) const {
  return matches(id) && valid_ && !suspended_;
}

std::optional<PersonalizationCoordinator::Result>
DictationWorkCoordinator::personalizeTranscription(const platform::Uuid& id, std::string rawText) {
  if (!isCurrent(id) || !captured_) return std::nullopt;
  auto result =
      PersonalizationCoordinator::process(std::move(rawText), captured_->personalization());
  // The result is stored through transcriptionFinished(), which checks isCurrent() again before
  // keeping both texts.
  transcriptionFinished(id, result.rawText, result.finalText);
  return result;
}

std::optional<DictationWorkCoordinator::Completion> DictationWorkCoordinator::completion(
    const platform::Uuid& id) const {
  if (!isCurrent(id)) return std::nullopt;
  // Any missing part leaves the record absent, for example when recordingFinished() reported no
  // duration.
  if (!createdAt_ || !captured_ || !capturedMode_ || !fileURL_ || !duration_ || !transcript_) {
    return std::nullopt;
  }
  return Completion{
      .id = id,
      .createdAt = *createdAt_,
      .rawText = transcript_->raw,
      .finalText = transcript_->final,
      .language = captured_->language(),
      .duration = *duration_,
      .mode = *capturedMode_,
      .recordingURL = *fileURL_,
  };
}

std::optional<DictationConfiguration> DictationWorkCoordinator::configuration(
    const platform::Uuid& id) const {
  if (!matches(id)) return std::nullopt;
  // Only the identifier is checked, so the snapshot stays readable while suspended.
  return captured_;
}

std::optional<DictationMode> DictationWorkCoordinator::mode(const platform::Uuid& id) const {
  if (!matches(id)) return std::nullopt;
  return capturedMode_;
}

bool DictationWorkCoordinator::complete(const platform::Uuid& id) {
  if (!matches(id)) return false;
  // This is read before clearHeld(), which drops id_ and would make isCurrent() false.
  const bool wasCurrent = isCurrent(id);
  clearHeld();
  finalizing_ = false;
  valid_ = false;
  return wasCurrent;
}

void DictationWorkCoordinator::suspend() {
  suspended_ = true;
  // This invalidates the held dictation even when it stays held, so isCurrent() refuses its later
  // steps.
  valid_ = false;
  // The finishing work still owns its file and will complete the dictation itself.
  if (finalizing_) return;
  clearHeld();
}

void DictationWorkCoordinator::clearHeld() {
  id_.reset();
  captured_.reset();
  capturedMode_.reset();
  fileURL_.reset();
  createdAt_.reset();
  duration_.reset();
  transcript_.reset();
}

}  // namespace quorvane
