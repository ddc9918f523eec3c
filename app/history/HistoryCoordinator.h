#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/personalization/PersonalizationCoordinator.h"
#include "modules/history/HistoryStore.h"
#include "modules/output/TextOutput.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// Turns one finished dictation, what history may keep of its target and how its delivery ended
// into one row of the transcript history, and publishes how that attempt ended. The one place
// that decides whether a dictation is recorded at all. History is best effort: nothing here
// changes or delays the delivery result, and no failure here reaches the caller.
//
// A main-thread object owned by a std::shared_ptr; its tasks hold it weakly.
class HistoryCoordinator final : public std::enable_shared_from_this<HistoryCoordinator> {
  struct Passkey {};

 public:
  // How the latest recording attempt ended.
  class Status {
   public:
    enum class Case { saved, unavailable, ready, disabled, excluded, noTranscript, cancelled };
    static Status saved(platform::Uuid entry) { return Status(Case::saved, entry, {}); }
    static Status unavailable(std::string message) {
      return Status(Case::unavailable, {}, std::move(message));
    }
    static Status ready() { return Status(Case::ready); }
    static Status disabled() { return Status(Case::disabled); }
    static Status excluded() { return Status(Case::excluded); }
    static Status noTranscript() { return Status(Case::noTranscript); }
    static Status cancelled() { return Status(Case::cancelled); }

    Case kind() const { return case_; }
    // The new entry of `saved`; the nil UUID otherwise.
    const platform::Uuid& entry() const { return entry_; }
    // The message of `unavailable`; empty otherwise.
    const std::string& message() const { return message_; }
    friend bool operator==(const Status&, const Status&) = default;

   private:
    explicit Status(Case kind, platform::Uuid entry = {}, std::string message = {})
        : case_(kind), entry_(entry), message_(std::move(message)) {}
    Case case_;
    platform::Uuid entry_;
    std::string message_;
  };

  // How delivery ended.
  class Outcome {
   public:
    static Outcome delivered(TextOutput::Result result) { return Outcome(std::move(result)); }
    static Outcome deliveryFailed() { return Outcome(std::nullopt); }
    // The result of `delivered`; absent for `deliveryFailed`.
    const std::optional<TextOutput::Result>& result() const { return result_; }
    friend bool operator==(const Outcome&, const Outcome&) = default;

   private:
    explicit Outcome(std::optional<TextOutput::Result> result) : result_(std::move(result)) {}
    std::optional<TextOutput::Result> result_;
  };

  // What one recording attempt is about.
  struct Request {
    DictationWorkCoordinator::Completion completion;
    TextOutput::TargetMetadata targetMetadata;
    Outcome outcome;
    std::optional<platform::Uuid> retryOf;
  };

  using IsEnabled = std::function<bool()>;
  using OpenStore = std::function<std::shared_ptr<HistoryStore>()>;
  using IsOwnedRecordingName = std::function<bool(std::string_view)>;
  using Deliver = std::function<platform::Task<TextOutput::Result>()>;
  using SnapshotSource = std::function<platform::Task<PersonalizationCoordinator::Snapshot>()>;

  static constexpr std::string_view unavailableMessage =
      "History could not be saved. Dictation delivery is unaffected.";
  static constexpr std::string_view failureLogLine =
      "[History] Saving transcript history failed. Dictation delivery is unaffected.";
  static constexpr std::string_view copiedSummary =
      "Text was copied to the clipboard instead of inserted.";
  static constexpr std::string_view failedSummary =
      "Text delivery failed. Copy the saved text to recover it.";

  // Opens nothing and reads nothing. Empty `openStore` and `isOwnedRecordingName` mean the
  // defaults: the history database at its default place, and the settings store's recording-name
  // rule. An absent write permission counts as on.
  static std::shared_ptr<HistoryCoordinator> create(
      std::filesystem::path recordingsDirectory, IsEnabled isEnabled,
      std::shared_ptr<HistoryStore::WritePermission> writePermission, OpenStore openStore = {},
      IsOwnedRecordingName isOwnedRecordingName = {});
  HistoryCoordinator(Passkey, std::filesystem::path recordingsDirectory, IsEnabled isEnabled,
                     std::shared_ptr<HistoryStore::WritePermission> writePermission,
                     OpenStore openStore, IsOwnedRecordingName isOwnedRecordingName);
  HistoryCoordinator(const HistoryCoordinator&) = delete;
  HistoryCoordinator& operator=(const HistoryCoordinator&) = delete;

  platform::PublishedView<Status> status() { return platform::PublishedView(status_); }
  const std::filesystem::path& recordingsDirectory() const { return recordingsDirectory_; }

  // Awaits `deliver`, then records the dictation `sessionID` when `work` still holds it complete
  // and the task was not cancelled. Returns the delivery result, always.
  platform::Task<TextOutput::Result> deliverAndRecord(
      std::shared_ptr<DictationWorkCoordinator> work, platform::Uuid sessionID,
      TextOutput::TargetMetadata metadata, Deliver deliver);
  // Records one request and returns the status it published. Never fails.
  platform::Task<Status> record(Request request);

  // Saving is on, the permission (if any) is on, and the current task was not cancelled.
  // `isEnabled` is asked first; the permission only when it answers true.
  static bool canWrite(const IsEnabled& isEnabled,
                       const std::shared_ptr<HistoryStore::WritePermission>& permission,
                       bool taskCancelled);
  // Inserts `draft` when writing is allowed right before the insert; nothing otherwise, or when
  // the store itself refused. Throws the store's error.
  static platform::Task<std::optional<HistoryStore::Entry>> insertIfAllowed(
      HistoryStore::Draft draft, std::shared_ptr<HistoryStore> store, IsEnabled isEnabled,
      std::shared_ptr<HistoryStore::WritePermission> permission);
  // `configuration` with a fresh personalization snapshot (from `snapshot`, or captured from the
  // default stores when empty). Throws CancellationError when writing is not allowed before the
  // capture, or no longer allowed after it.
  static platform::Task<DictationConfiguration> prepareRetryConfiguration(
      DictationConfiguration configuration, IsEnabled isEnabled,
      std::shared_ptr<HistoryStore::WritePermission> permission, SnapshotSource snapshot = {});

 private:
  static platform::Task<TextOutput::Result> runDeliverAndRecord(
      std::weak_ptr<HistoryCoordinator> weakSelf, std::shared_ptr<DictationWorkCoordinator> work,
      platform::Uuid sessionID, TextOutput::TargetMetadata metadata, Deliver deliver);
  static platform::Task<Status> runRecord(std::weak_ptr<HistoryCoordinator> weakSelf,
                                          Request request);
  Status publish(Status status);
  std::optional<std::string> recordingFilename(const std::filesystem::path& recording) const;

  platform::Published<Status> status_{Status::ready()};
  std::filesystem::path recordingsDirectory_;
  IsEnabled isEnabled_;
  std::shared_ptr<HistoryStore::WritePermission> writePermission_;
  OpenStore openStore_;
  IsOwnedRecordingName isOwnedRecordingName_;
  std::shared_ptr<HistoryStore> store_;
};

}  // namespace quorvane
