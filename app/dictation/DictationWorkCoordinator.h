#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationMode.h"
#include "app/personalization/PersonalizationCoordinator.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The single holder of the dictation in flight: its identifier, the configuration and mode it
// began with, its recording, duration and transcript. Every step that resumes after waiting asks
// isCurrent() first, so a dictation that was cancelled, failed or suspended meanwhile is dropped.
// Pure logic on the main thread: refusals are an absent result or false, never an error.
class DictationWorkCoordinator final {
 public:
  // One finished dictation, as the history records it.
  struct Completion {
    platform::Uuid id;
    platform::WallTime createdAt;
    std::string rawText;
    std::string finalText;
    SettingsStore::Language language;
    double duration;
    DictationMode mode;
    std::filesystem::path recordingURL;
    friend bool operator==(const Completion&, const Completion&) = default;
  };

  // `clock` gives the creation time when begin() is given none (the system clock when null).
  explicit DictationWorkCoordinator(std::shared_ptr<const platform::Clock> clock = nullptr);
  DictationWorkCoordinator(const DictationWorkCoordinator&) = delete;
  DictationWorkCoordinator& operator=(const DictationWorkCoordinator&) = delete;

  bool isBusy() const { return id_.has_value(); }
  // Nothing held and not suspended: settings may be applied and retention may run.
  bool canCleanup() const { return !isBusy() && !suspended_; }
  const std::optional<platform::Uuid>& workIdentifier() const { return id_; }
  // The held recording, which retention and cleanup must leave alone.
  std::set<std::filesystem::path> protectedFileURLs() const;

  // A new identifier, or nothing while a dictation is held or the coordinator is suspended.
  std::optional<platform::Uuid> begin(DictationConfiguration configuration,
                                      DictationMode mode = DictationMode::pushToTalk,
                                      std::optional<platform::WallTime> createdAt = std::nullopt);
  // Ends capture once, and only in the mode the dictation began with.
  std::optional<platform::Uuid> finishCapture(DictationMode mode);
  // Checks only the identifier, so that a dictation suspended while finalizing still keeps its
  // file protected until it is completed.
  void recordingFinished(const platform::Uuid& id, const std::filesystem::path& fileURL,
                         std::optional<double> duration);
  void transcriptionFinished(const platform::Uuid& id, std::string rawText, std::string finalText);
  // Held, not invalidated by a suspension, and not suspended now.
  bool isCurrent(const platform::Uuid& id) const;
  // Runs the personalization pass with the captured snapshot and keeps both texts.
  std::optional<PersonalizationCoordinator::Result> personalizeTranscription(
      const platform::Uuid& id, std::string rawText);
  // Absent unless current and its time, file, duration and transcript are all in.
  std::optional<Completion> completion(const platform::Uuid& id) const;
  std::optional<DictationConfiguration> configuration(const platform::Uuid& id) const;
  std::optional<DictationMode> mode(const platform::Uuid& id) const;
  // Releases the held dictation; true when it was still current.
  bool complete(const platform::Uuid& id);
  // Refuses new work and invalidates the held dictation; one that is finalizing stays held.
  void suspend();
  void resume() { suspended_ = false; }

  bool isSuspended() const { return suspended_; }
  // Capture has ended; the recording, transcription and delivery are under way.
  bool isFinalizing() const { return finalizing_; }

 private:
  struct Transcript {
    std::string raw;
    std::string final;
  };

  bool matches(const platform::Uuid& id) const { return id_ && *id_ == id; }
  void clearHeld();

  std::shared_ptr<const platform::Clock> clock_;
  std::optional<platform::Uuid> id_;
  std::optional<DictationConfiguration> captured_;
  std::optional<DictationMode> capturedMode_;
  bool suspended_ = false;
  bool valid_ = false;
  bool finalizing_ = false;
  std::optional<std::filesystem::path> fileURL_;
  std::optional<platform::WallTime> createdAt_;
  std::optional<double> duration_;
  std::optional<Transcript> transcript_;
};

}  // namespace quorvane
