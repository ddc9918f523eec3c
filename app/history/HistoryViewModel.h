#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/HistoryRecordingRevealer.h"
#include "app/history/RecordingPlayer.h"
#include "modules/history/HistoryStore.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Pasteboard.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The model behind the History window: the search text and its debounced search, the listed
// entries (newest first, in pages of 100), the selection, and the entry actions (copy, play,
// reveal, delete after a confirmation, re-transcribe into a new entry) with their notice and
// error lines. It opens its own store on the history database on first need.
//
// A main-thread object owned by a std::shared_ptr; its tasks hold it weakly. Page loads carry
// the generation they were started for, and a load whose generation is no longer current changes
// nothing: raising the generation is the only way a load is abandoned.
class HistoryViewModel final : public std::enable_shared_from_this<HistoryViewModel> {
  struct Passkey {};

 public:
  using Entry = HistoryStore::Entry;

  // What one re-transcription of a kept recording gave: the texts as transcribed and after
  // personalization, and the language code in force (none for automatic).
  struct RetryTranscript {
    std::string rawText;
    std::string finalText;
    std::optional<std::string> language;
    friend bool operator==(const RetryTranscript&, const RetryTranscript&) = default;
  };

  // The deletion awaiting the user's confirmation: one entry, or the whole history.
  class Deletion {
   public:
    static Deletion entry(platform::Uuid id) { return Deletion(id); }
    static Deletion all() { return Deletion(std::nullopt); }
    bool isAll() const { return !entry_; }
    // The entry of `entry`; none for `all`.
    const std::optional<platform::Uuid>& entryID() const { return entry_; }
    friend bool operator==(const Deletion&, const Deletion&) = default;

   private:
    explicit Deletion(std::optional<platform::Uuid> entry) : entry_(entry) {}
    std::optional<platform::Uuid> entry_;
  };

  // Throws (or answers null) when the database cannot be opened.
  using OpenStore = std::function<std::shared_ptr<HistoryStore>()>;
  using IsEnabled = std::function<bool()>;
  // (search text, offset) → one page; replaces the store's search, which then is never opened
  // for listing.
  using Search = std::function<platform::Task<HistoryStore::Page>(std::string, std::int64_t)>;
  // (opened store, entry id) → the entry; replaces the store's read of one entry.
  using Lookup = std::function<platform::Task<std::optional<Entry>>(std::shared_ptr<HistoryStore>,
                                                                    platform::Uuid)>;
  // Re-transcribes the recording at the given path. The dictation core supplies it.
  using Retry = std::function<platform::Task<RetryTranscript>(std::filesystem::path)>;

  // The operating-system services the model uses; live ones come from the application shell.
  struct Services {
    platform::TaskEnvironment environment;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Pasteboard> pasteboard;
    RecordingPlayerFactory makePlayer;
    std::shared_ptr<HistoryRecordingRevealer> revealer;
  };

  static constexpr std::int64_t pageSize = 100;
  static constexpr std::chrono::milliseconds searchDelay{200};

  static constexpr std::string_view loadFailedMessage = "History could not be loaded. Try Refresh.";
  static constexpr std::string_view recordingUnavailableMessage =
      "Recording unavailable. It may have been removed by audio retention.";
  // The tray's sentence for the same lack.
  static constexpr std::string_view noFileManagerMessage = "No file manager is available.";
  static constexpr std::string_view playingNotice = "Playing recording.";
  static constexpr std::string_view playFailedMessage =
      "Recording could not be played. Try revealing it in the file manager.";
  static constexpr std::string_view deletedNotice = "History deleted. Recordings were kept.";
  static constexpr std::string_view deleteFailedMessage =
      "History could not be deleted. Try again.";
  static constexpr std::string_view retryNeedsSavingMessage =
      "Enable Save transcript history before retrying; cancelled retries must be started again.";
  static constexpr std::string_view transcriptionUnavailableMessage =
      "Transcription is unavailable.";
  static constexpr std::string_view retryFailedMessage =
      "Retry failed. Check the local model and recording, then try again.";
  static constexpr std::string_view retryRecordingUnavailableMessage =
      "Recording unavailable. Keep recordings to enable future retries.";
  static constexpr std::string_view retryStoppedMessage =
      "Retry stopped because history is disabled or the operation was cancelled.";
  static constexpr std::string_view retryNotSavedMessage =
      "Retry was not saved because history is disabled or the operation was cancelled.";
  static constexpr std::string_view retryOriginalDeletedMessage =
      "The original history entry was deleted. Retry was not saved.";
  static constexpr std::string_view retryNoSpeechMessage = "No speech detected in this recording.";
  static constexpr std::string_view retryInsertRefusedMessage =
      "History storage is disabled or the operation was cancelled.";
  static constexpr std::string_view retrySavedNotice =
      "Retry saved. Use Copy to copy the new text.";
  static constexpr std::string_view retrySummary =
      "Retry result. Use Copy to place it on the clipboard.";

  // Opens nothing, loads nothing and schedules nothing. An empty `openStore` opens the history
  // database at its default place. An absent write permission counts as on.
  static std::shared_ptr<HistoryViewModel> create(
      Services services, OpenStore openStore, std::filesystem::path recordingsDirectory,
      IsEnabled isEnabled, std::shared_ptr<HistoryStore::WritePermission> writePermission,
      Search search = {}, Lookup lookup = {}, Retry retry = {});
  HistoryViewModel(Passkey, Services services, OpenStore openStore,
                   std::filesystem::path recordingsDirectory, IsEnabled isEnabled,
                   std::shared_ptr<HistoryStore::WritePermission> writePermission, Search search,
                   Lookup lookup, Retry retry);
  ~HistoryViewModel();
  HistoryViewModel(const HistoryViewModel&) = delete;
  HistoryViewModel& operator=(const HistoryViewModel&) = delete;

  // Announced before any published value changes, and by announceChange().
  platform::Signal<>& objectWillChange() { return objectWillChange_; }
  // Makes observers read the model again, for values that are not published (storageEnabled).
  void announceChange() { objectWillChange_.emit(); }

  // Published state.
  const std::string& searchText() const { return searchText_.get(); }
  // A text that differs from the current one starts a new debounced search.
  void setSearchText(std::string text);
  const std::vector<Entry>& entries() const { return entries_.get(); }
  const std::optional<platform::Uuid>& selectedID() const { return selectedID_.get(); }
  void setSelectedID(std::optional<platform::Uuid> id) { selectedID_.set(id); }
  bool isLoading() const { return isLoading_.get(); }
  bool isRetrying() const { return isRetrying_.get(); }
  const std::optional<std::string>& errorMessage() const { return errorMessage_.get(); }
  const std::optional<std::string>& notice() const { return notice_.get(); }
  const std::optional<Deletion>& pendingDeletion() const { return pendingDeletion_.get(); }
  bool hasMore() const { return hasMore_.get(); }

  // Whether saving transcript history is on now.
  bool storageEnabled() const { return isEnabled_ && isEnabled_(); }
  // The listed entry with the selected id; none when nothing listed is selected.
  const Entry* selectedEntry() const;
  const std::filesystem::path& recordingsDirectory() const { return recordingsDirectory_; }

  // Loads the first page again for the current search text, under a new generation.
  platform::Task<void> reload();
  // Appends the next page when one exists and nothing is loading.
  platform::Task<void> loadMore();
  // Puts the entry's final text on the clipboard.
  void copy(const Entry& entry);
  // The entry's recording when it is still kept: one of the application's own recording names,
  // a regular file (not a link) directly in a recordings folder that is a real directory with no
  // symbolic link anywhere in its path.
  std::optional<std::filesystem::path> audioURL(const Entry& entry) const;
  void reveal(const Entry& entry);
  // Plays the entry's recording, stopping any earlier playback.
  void play(const Entry& entry);
  void stopPlayback();
  void requestDelete(const Entry& entry) { pendingDeletion_.set(Deletion::entry(entry.id())); }
  void requestDeleteAll() { pendingDeletion_.set(Deletion::all()); }
  void cancelDeletion() { pendingDeletion_.set(std::nullopt); }
  // Deletes what `deletion` names (by default the pending deletion): history rows only, never a
  // recording. Ignored while a retry runs.
  platform::Task<void> confirmDeletion(std::optional<Deletion> deletion = std::nullopt);
  // Re-transcribes the entry's recording into a new entry offered for copying.
  platform::Task<void> retry(Entry entry);

  // Runs one of the waiting operations above as a main-thread task of its own, as the window's
  // buttons do.
  void start(platform::Task<void> task);

 private:
  using Generation = std::int64_t;
  struct Shown {
    Generation generation;
    std::string query;
  };

  std::shared_ptr<HistoryStore> storage();
  void scheduleSearch();
  void fail(std::string_view message);
  void applyPage(std::int64_t offset, HistoryStore::Page page);
  bool canWrite(bool taskCancelled) const;

  static platform::Task<void> debouncedSearch(std::weak_ptr<HistoryViewModel> weakSelf,
                                              Generation generation);
  static platform::Task<bool> fetch(std::weak_ptr<HistoryViewModel> weakSelf, std::int64_t offset,
                                    Generation generation);
  static platform::Task<std::optional<Entry>> lookupEntry(std::weak_ptr<HistoryViewModel> weakSelf,
                                                          std::shared_ptr<HistoryStore> store,
                                                          platform::Uuid id);
  static platform::Task<std::optional<Shown>> reloadResult(
      std::weak_ptr<HistoryViewModel> weakSelf);
  static platform::Task<void> runReload(std::weak_ptr<HistoryViewModel> weakSelf);
  static platform::Task<void> runLoadMore(std::weak_ptr<HistoryViewModel> weakSelf);
  static platform::Task<void> runConfirmDeletion(std::weak_ptr<HistoryViewModel> weakSelf,
                                                 std::optional<Deletion> deletion);
  static platform::Task<void> runRetry(std::weak_ptr<HistoryViewModel> weakSelf, Entry entry);
  static platform::Task<bool> retrySteps(std::weak_ptr<HistoryViewModel> weakSelf, Entry entry,
                                         Generation generation, std::string searchText,
                                         std::optional<platform::Uuid> selectedID);

  platform::Signal<> objectWillChange_;
  platform::Published<std::string> searchText_{std::string(), &objectWillChange_};
  platform::Published<std::vector<Entry>> entries_{{}, &objectWillChange_};
  platform::Published<std::optional<platform::Uuid>> selectedID_{std::nullopt, &objectWillChange_};
  platform::Published<bool> isLoading_{false, &objectWillChange_};
  platform::Published<bool> isRetrying_{false, &objectWillChange_};
  platform::Published<std::optional<std::string>> errorMessage_{std::nullopt, &objectWillChange_};
  platform::Published<std::optional<std::string>> notice_{std::nullopt, &objectWillChange_};
  platform::Published<std::optional<Deletion>> pendingDeletion_{std::nullopt, &objectWillChange_};
  platform::Published<bool> hasMore_{false, &objectWillChange_};

  Services services_;
  OpenStore openStore_;
  std::filesystem::path recordingsDirectory_;
  IsEnabled isEnabled_;
  std::shared_ptr<HistoryStore::WritePermission> writePermission_;
  Search search_;
  Lookup lookup_;
  Retry retryTranscript_;

  std::shared_ptr<HistoryStore> store_;
  Generation generation_ = 0;
  std::optional<std::int64_t> nextOffset_;
  platform::TaskHandle searchTask_;
  std::unique_ptr<RecordingPlayer> player_;
};

}  // namespace quorvane
