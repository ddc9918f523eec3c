/*
 * Drives the History window's model. A search text change raises the generation, clears the list
 * and starts a debounced first-page fetch. Reload, paging, deletion and retry all end in fetch,
 * which applies a page only while its generation is still current. Each asynchronous step is a
 * static coroutine that holds the model through a weak_ptr, locking it between awaits and dropping
 * it before waiting on the store, a search or a transcription, so these tasks do not keep the
 * model alive. The store is opened lazily by storage() and cached in store_; retry re-reads the
 * entry, re-checks the write rule between stages and inserts a new entry through
 * HistoryCoordinator::insertIfAllowed.
 */
#include "app/history/HistoryViewModel.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "app/history/HistoryCoordinator.h"
#include "app/history/HistoryLogger.h"
#include "app/history/TranscriptCopy.h"
#include "modules/settings/RecordingRetention.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Folds each byte of the UUID into the hash with an xor and a multiply, so equal ids hash equal;
// applyPage uses it only for its duplicate check.
struct UuidHash {
  std::size_t operator()(const platform::Uuid& id) const {
    std::size_t hash = 14695981039346656037ull;
    for (auto byte : id.bytes()) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
  }
};

// Linear scan of the listed entries by id.
bool lists(const std::vector<HistoryStore::Entry>& entries, const platform::Uuid& id) {
  return std::any_of(entries.begin(), entries.end(),
                     [&id](const HistoryStore::Entry& entry) { return entry.id() == id; });
}

}  // namespace

// The passkey keeps construction to this factory, so every model is owned by a shared_ptr and
// weak_from_this works in its tasks.
std::shared_ptr<HistoryViewModel> HistoryViewModel::create(
    Services services, OpenStore openStore, fs::path recordingsDirectory, IsEnabled isEnabled,
    std::shared_ptr<HistoryStore::WritePermission> writePermission, Search search, Lookup lookup,
    Retry retry) {
  return std::make_shared<HistoryViewModel>(Passkey{}, std::move(services), std::move(openStore),
                                            std::move(recordingsDirectory), std::move(isEnabled),
                                            std::move(writePermission), std::move(search),
                                            std::move(lookup), std::move(retry));
}

// An empty openStore falls back to a default HistoryStore. The recordings folder is standardized
// once here, because audioURL compares paths against it for exact equality.
HistoryViewModel::HistoryViewModel(Passkey, Services services, OpenStore openStore,
                                   fs::path recordingsDirectory, IsEnabled isEnabled,
                                   std::shared_ptr<HistoryStore::WritePermission> writePermission,
                                   Search search, Lookup lookup, Retry retry)
    : services_(std::move(services)),
      openStore_(openStore ? std::move(openStore)
                           : OpenStore([] { return std::make_shared<HistoryStore>(); })),
      recordingsDirectory_(RecordingRetention::standardized(recordingsDirectory)),
      isEnabled_(std::move(isEnabled)),
      writePermission_(std::move(writePermission)),
      search_(std::move(search)),
      lookup_(std::move(lookup)),
      retryTranscript_(std::move(retry)) {}

// Stops playback explicitly before the player is destroyed along with the model.
HistoryViewModel::~HistoryViewModel() {
  if (player_) player_->stop();
}

// An unchanged text returns early, so it neither clears the list nor restarts the search. For
// example, retrySteps calling this with an empty string while the text is already empty schedules
// nothing.
void HistoryViewModel::setSearchText(std::string text) {
  if (text == searchText()) return;
  searchText_.set(std::move(text));
  scheduleSearch();
}

// The pointer points into entries_ and is valid only until the list is next set.
const HistoryStore::Entry* HistoryViewModel::selectedEntry() const {
  if (!selectedID()) return nullptr;
  for (const Entry& entry : entries()) {
    if (entry.id() == *selectedID()) return &entry;
  }
  return nullptr;
}

// The spawned task is not kept in searchTask_, so scheduleSearch and reloadResult do not cancel
// it.
void HistoryViewModel::start(platform::Task<void> task) {
  platform::spawn(services_.environment, std::move(task));
}

// Opens the store once and caches it. A null from openStore throws and leaves store_ empty, so the
// next call tries again; an exception thrown by openStore itself passes through unchanged.
std::shared_ptr<HistoryStore> HistoryViewModel::storage() {
  if (store_) return store_;
  auto opened = openStore_();
  if (!opened) throw std::runtime_error("The history store could not be opened.");
  store_ = std::move(opened);
  return store_;
}

// Sets the error line and logs it; notice_ is left as it is.
void HistoryViewModel::fail(std::string_view message) {
  errorMessage_.set(std::string(message));
  historyLogger().error("[History] " + std::string(message));
}

// Uses the coordinator's rule, so the window and the recording path decide writes the same way.
bool HistoryViewModel::canWrite(bool taskCancelled) const {
  return HistoryCoordinator::canWrite(isEnabled_, writePermission_, taskCancelled);
}

// Debounced search and paged fetch

void HistoryViewModel::scheduleSearch() {
  // Raising the generation first makes any fetch still in flight discard its page. The list,
  // selection and paging are cleared at once, and isLoading stays true through the debounce wait.
  const Generation generation = ++generation_;
  // Cancelling the earlier debounce makes its sleep throw, so only the latest text reaches the
  // store.
  searchTask_.cancel();
  entries_.set({});
  selectedID_.set(std::nullopt);
  hasMore_.set(false);
  nextOffset_.reset();
  isLoading_.set(true);
  searchTask_ =
      platform::spawn(services_.environment, debouncedSearch(weak_from_this(), generation));
}

// Waits searchDelay, then fetches the first page unless a newer search or reload took over during
// the wait.
platform::Task<void> HistoryViewModel::debouncedSearch(std::weak_ptr<HistoryViewModel> weakSelf,
                                                       Generation generation) {
  try {
    co_await platform::sleepFor(searchDelay);
  } catch (const platform::CancellationError&) {
    // A newer search or a reload took over.
    co_return;
  }
  {
    // Scoped so the strong reference is gone before fetch. A changed generation means another
    // search or reload owns the list.
    auto self = weakSelf.lock();
    if (!self || self->generation_ != generation) co_return;
  }
  auto page = fetch(weakSelf, 0, generation);
  co_await std::move(page);
}

// Returns true only when a page arrived and was applied. It returns false when the model is gone,
// the generation moved on or the read failed. Any exception from the search or the store,
// including one from storage(), becomes loadFailedMessage.
platform::Task<bool> HistoryViewModel::fetch(std::weak_ptr<HistoryViewModel> weakSelf,
                                             std::int64_t offset, Generation generation) {
  auto self = weakSelf.lock();
  if (!self) co_return false;
  self->isLoading_.set(true);
  self->errorMessage_.set(std::nullopt);
  std::optional<HistoryStore::Page> page;
  try {
    // The text exactly as typed: the store decides how it matches.
    auto request = self->search_ ? self->search_(self->searchText(), offset)
                                 : self->storage()->search(self->searchText(), offset, pageSize);
    // Released before the await so a pending read does not keep the model alive.
    self.reset();
    page.emplace(co_await std::move(request));
  } catch (...) {
    page.reset();
  }
  self = weakSelf.lock();
  if (!self) co_return false;
  // A stale load leaves isLoading and the error line alone; the load that raised the generation
  // sets them itself.
  const bool current = self->generation_ == generation;
  if (!current) co_return false;
  if (page) {
    self->applyPage(offset, std::move(*page));
  } else {
    self->fail(loadFailedMessage);
  }
  self->isLoading_.set(false);
  co_return page.has_value();
}

// Offset 0 replaces the list. A later offset appends only entries whose id is not yet listed, so
// rows shifted between pages are not shown twice: listed A, B, C plus page C, D gives A, B, C, D.
// A selection still listed is kept; otherwise the first entry is selected, or none when the list
// is empty.
void HistoryViewModel::applyPage(std::int64_t offset, HistoryStore::Page page) {
  std::vector<Entry> listed;
  if (offset == 0) {
    listed = std::move(page.entries);
  } else {
    listed = entries();
    std::unordered_set<platform::Uuid, UuidHash> ids;
    ids.reserve(listed.size() + page.entries.size());
    for (const Entry& entry : listed) ids.insert(entry.id());
    for (Entry& entry : page.entries) {
      if (ids.insert(entry.id()).second) listed.push_back(std::move(entry));
    }
  }
  // An absent next offset marks the last page, and hasMore mirrors it.
  nextOffset_ = page.nextOffset;
  hasMore_.set(nextOffset_.has_value());
  const bool keepsSelection = selectedID() && lists(listed, *selectedID());
  std::optional<platform::Uuid> selection = selectedID();
  if (!keepsSelection) {
    selection = listed.empty() ? std::nullopt : std::optional(listed.front().id());
  }
  entries_.set(std::move(listed));
  // Set only on change, so an unchanged selection publishes nothing.
  if (selection != selectedID()) selectedID_.set(selection);
}

// A model already gone ends the read with CancellationError. The caller's catch marks it failed,
// and its next lock finds nothing and stops.
platform::Task<std::optional<HistoryStore::Entry>> HistoryViewModel::lookupEntry(
    std::weak_ptr<HistoryViewModel> weakSelf, std::shared_ptr<HistoryStore> store,
    platform::Uuid id) {
  auto self = weakSelf.lock();
  if (!self) throw platform::CancellationError();
  auto read = self->lookup_ ? self->lookup_(std::move(store), id) : store->entry(id);
  self.reset();
  co_return co_await std::move(read);
}

// Reload and paging

platform::Task<std::optional<HistoryViewModel::Shown>> HistoryViewModel::reloadResult(
    std::weak_ptr<HistoryViewModel> weakSelf) {
  // Cancels a pending debounced search and raises the generation, so both it and any load in
  // flight give up. The returned Shown records the generation and query the page was loaded for,
  // so retrySteps can check afterwards that nothing has replaced it. It is none when the page was
  // not applied.
  auto self = weakSelf.lock();
  if (!self) co_return std::nullopt;
  self->searchTask_.cancel();
  const Generation generation = ++self->generation_;
  Shown shown{generation, self->searchText()};
  self.reset();
  auto page = fetch(weakSelf, 0, generation);
  const bool applied = co_await std::move(page);
  if (!applied) co_return std::nullopt;
  co_return shown;
}

platform::Task<void> HistoryViewModel::reload() {
  return runReload(weak_from_this());
}

// Discards the Shown; only retrySteps uses it.
platform::Task<void> HistoryViewModel::runReload(std::weak_ptr<HistoryViewModel> weakSelf) {
  auto result = reloadResult(std::move(weakSelf));
  co_await std::move(result);
}

platform::Task<void> HistoryViewModel::loadMore() {
  return runLoadMore(weak_from_this());
}

// Skips while any load runs, so a repeated request does not fetch the same offset twice. It keeps
// the current generation, so a search started meanwhile discards this page.
platform::Task<void> HistoryViewModel::runLoadMore(std::weak_ptr<HistoryViewModel> weakSelf) {
  auto self = weakSelf.lock();
  if (!self || self->isLoading() || !self->nextOffset_) co_return;
  const std::int64_t offset = *self->nextOffset_;
  const Generation generation = self->generation_;
  self.reset();
  auto page = fetch(weakSelf, offset, generation);
  co_await std::move(page);
}

// Copy, recordings

void HistoryViewModel::copy(const Entry& entry) {
  // Without a pasteboard the copy fails at once with the same message copyTranscript uses.
  if (!services_.pasteboard) {
    fail(transcriptCopyFailedMessage);
    return;
  }
  auto copied = copyTranscript(*services_.pasteboard, entry);
  if (!copied) {
    fail(copied.error());
    return;
  }
  // On success the text returned by copyTranscript becomes the notice, and any earlier error is
  // cleared.
  notice_.set(std::move(*copied));
  errorMessage_.set(std::nullopt);
}

// Every check answers none rather than throwing. It answers none for an empty or relative folder,
// or a name that is not one of the application's recording names. It also answers none for a name
// with a folder part: sub/x gives a parent of folder/sub, not the folder.
std::optional<fs::path> HistoryViewModel::audioURL(const Entry& entry) const {
  const fs::path& folder = recordingsDirectory_;
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  const auto& name = entry.recordingFilename();
  if (!name || !SettingsStore::isOwnedRecordingName(*name)) return std::nullopt;
  fs::path candidate = folder / *name;
  if (RecordingRetention::standardized(candidate.parent_path()) != folder) return std::nullopt;
  std::error_code error;
  // No part of the folder's own path may be a symbolic link.
  const fs::path resolved = fs::canonical(folder, error);
  if (error || resolved != folder) return std::nullopt;
  const auto folderStatus = fs::symlink_status(folder, error);
  if (error || !fs::is_directory(folderStatus)) return std::nullopt;
  // symlink_status does not follow a final link, so a link named like a recording is not a regular
  // file here.
  const auto fileStatus = fs::symlink_status(candidate, error);
  if (error || !fs::is_regular_file(fileStatus)) return std::nullopt;
  return candidate;
}

// A missing revealer does nothing. The unavailable callback holds the model weakly and shows the
// message only if the model still exists.
void HistoryViewModel::reveal(const Entry& entry) {
  auto recording = audioURL(entry);
  if (!recording) {
    fail(recordingUnavailableMessage);
    return;
  }
  if (!services_.revealer) return;
  std::weak_ptr<HistoryViewModel> weak = weak_from_this();
  services_.revealer->reveal(*recording, [weak] {
    if (auto self = weak.lock()) self->fail(noFileManagerMessage);
  });
}

void HistoryViewModel::play(const Entry& entry) {
  auto recording = audioURL(entry);
  if (!recording) {
    fail(recordingUnavailableMessage);
    return;
  }
  // Any earlier playback stops before the factory runs. A player that then fails to start stays in
  // player_, so stopPlayback or the destructor still stops it.
  if (player_) player_->stop();
  auto created = services_.makePlayer ? services_.makePlayer(*recording) : nullptr;
  if (!created) {
    fail(playFailedMessage);
    return;
  }
  player_ = std::move(created);
  if (!player_->play()) {
    fail(playFailedMessage);
    return;
  }
  notice_.set(std::string(playingNotice));
  errorMessage_.set(std::nullopt);
}

void HistoryViewModel::stopPlayback() {
  if (player_) player_->stop();
  player_.reset();
}

// Deletion

platform::Task<void> HistoryViewModel::confirmDeletion(std::optional<Deletion> deletion) {
  return runConfirmDeletion(weak_from_this(), std::move(deletion));
}

// Ignored while a retry runs, and the pending confirmation then stays in place. An explicit
// deletion wins over the pending one. The pending one is cleared before the store work, whichever
// of the two is used.
platform::Task<void> HistoryViewModel::runConfirmDeletion(std::weak_ptr<HistoryViewModel> weakSelf,
                                                          std::optional<Deletion> deletion) {
  auto self = weakSelf.lock();
  if (!self || self->isRetrying()) co_return;
  const std::optional<Deletion> target = deletion ? deletion : self->pendingDeletion();
  if (!target) co_return;
  self->pendingDeletion_.set(std::nullopt);
  bool failed = false;
  try {
    // storage() sits inside the try, so a store that cannot be opened shows deleteFailedMessage.
    auto store = self->storage();
    self.reset();
    if (target->isAll()) {
      auto remove = store->deleteAll();
      co_await std::move(remove);
    } else {
      // An entry already gone counts as deleted: the list is read again either way.
      auto remove = store->deleteEntry(*target->entryID());
      co_await std::move(remove);
    }
  } catch (...) {
    failed = true;
  }
  self = weakSelf.lock();
  if (!self) co_return;
  // A failed deletion shows its message and leaves the list as it was, without a reload.
  if (failed) {
    self->fail(deleteFailedMessage);
    co_return;
  }
  // After the notice, the reload runs under a new generation, and its fetch clears any error line.
  self->notice_.set(std::string(deletedNotice));
  self.reset();
  auto reloading = reloadResult(weakSelf);
  co_await std::move(reloading);
}

// Re-transcription

platform::Task<void> HistoryViewModel::retry(Entry entry) {
  return runRetry(weak_from_this(), std::move(entry));
}

// Allows one retry at a time. isRetrying is checked, then set before the steps start, and cleared
// after them whatever happens, as long as the model still exists. The generation, search text and
// selection are captured here for the check at the end of retrySteps.
platform::Task<void> HistoryViewModel::runRetry(std::weak_ptr<HistoryViewModel> weakSelf,
                                                Entry entry) {
  auto self = weakSelf.lock();
  if (!self || self->isRetrying()) co_return;
  // canWrite takes the cancellation state as an argument, so it is read here first.
  const bool cancelled = co_await platform::isCancelled();
  if (!self->canWrite(cancelled)) {
    self->fail(retryNeedsSavingMessage);
    co_return;
  }
  if (!self->retryTranscript_) {
    self->fail(transcriptionUnavailableMessage);
    co_return;
  }
  const Generation generation = self->generation_;
  std::string searchText = self->searchText();
  const std::optional<platform::Uuid> selectedID = self->selectedID();
  self->isRetrying_.set(true);
  self->errorMessage_.set(std::nullopt);
  self.reset();
  try {
    auto steps =
        retrySteps(weakSelf, std::move(entry), generation, std::move(searchText), selectedID);
    co_await std::move(steps);
  } catch (...) {
    // Every failure the steps can meet is shown by them; whatever else ends the retry here.
    if (auto owner = weakSelf.lock()) owner->fail(retryFailedMessage);
  }
  self = weakSelf.lock();
  if (self) self->isRetrying_.set(false);
}

// Returns true once a new entry is inserted, whether or not it is then shown. It returns false
// from any step that stopped with its own message. The write rule is checked before transcribing,
// after transcribing and after the second lookup, and insertIfAllowed checks it once more right
// before the insert.
platform::Task<bool> HistoryViewModel::retrySteps(std::weak_ptr<HistoryViewModel> weakSelf,
                                                  Entry entry, Generation generation,
                                                  std::string searchText,
                                                  std::optional<platform::Uuid> selectedID) {
  auto self = weakSelf.lock();
  if (!self) co_return false;
  std::shared_ptr<HistoryStore> store;
  try {
    store = self->storage();
  } catch (...) {
    self->fail(retryFailedMessage);
    co_return false;
  }
  self.reset();

  std::optional<Entry> retried;
  bool failed = false;
  try {
    // The recording path comes from the entry as stored now, not from the copy passed in.
    auto read = lookupEntry(weakSelf, store, entry.id());
    retried = co_await std::move(read);
  } catch (...) {
    failed = true;
  }
  self = weakSelf.lock();
  if (!self) co_return false;
  if (failed) {
    self->fail(retryFailedMessage);
    co_return false;
  }
  // A vanished entry and a missing recording both end here with the same message.
  const auto recording = retried ? self->audioURL(*retried) : std::nullopt;
  if (!recording) {
    self->fail(retryRecordingUnavailableMessage);
    co_return false;
  }
  bool cancelled = co_await platform::isCancelled();
  if (!self->canWrite(cancelled)) {
    self->fail(retryStoppedMessage);
    co_return false;
  }

  std::optional<RetryTranscript> transcript;
  try {
    // Any transcription failure, whatever its kind, collapses into retryFailedMessage.
    auto transcribe = self->retryTranscript_(*recording);
    self.reset();
    transcript = co_await std::move(transcribe);
  } catch (...) {
    transcript.reset();
  }
  self = weakSelf.lock();
  if (!self) co_return false;
  if (!transcript) {
    self->fail(retryFailedMessage);
    co_return false;
  }
  cancelled = co_await platform::isCancelled();
  if (!self->canWrite(cancelled)) {
    self->fail(retryNotSavedMessage);
    co_return false;
  }

  // The entry may have been deleted while it was transcribed.
  self.reset();
  try {
    auto read = lookupEntry(weakSelf, store, entry.id());
    retried = co_await std::move(read);
  } catch (...) {
    failed = true;
  }
  self = weakSelf.lock();
  if (!self) co_return false;
  if (failed) {
    self->fail(retryFailedMessage);
    co_return false;
  }
  if (!retried) {
    self->fail(retryOriginalDeletedMessage);
    co_return false;
  }
  cancelled = co_await platform::isCancelled();
  if (!self->canWrite(cancelled)) {
    self->fail(retryNotSavedMessage);
    co_return false;
  }
  // Blank text in either form counts as no speech, checked only after the original is known to
  // still exist.
  if (platform::unicode::isBlank(transcript->rawText) ||
      platform::unicode::isBlank(transcript->finalText)) {
    self->fail(retryNoSpeechMessage);
    co_return false;
  }

  // An injected clock decides the timestamp; without one the system clock does.
  const platform::WallTime now =
      self->services_.clock ? self->services_.clock->now() : std::chrono::system_clock::now();
  // The new draft gets a fresh random id and the transcript's texts and language. It takes the
  // original's application, duration, mode and recording file name, and the original's id as well.
  // It is recorded as copied, with retrySummary.
  HistoryStore::Draft draft(platform::Uuid::random(), HistoryStore::timestamp(now),
                            transcript->rawText, transcript->finalText, retried->applicationName(),
                            retried->bundleIdentifier(), transcript->language, retried->duration(),
                            retried->mode(), HistoryStore::DeliveryResult::copied,
                            retried->recordingFilename(), retried->id(), std::string(retrySummary));
  // Kept because the draft is moved into the insert.
  const platform::Uuid newID = draft.id;
  std::optional<Entry> inserted;
  failed = false;
  try {
    auto insert = HistoryCoordinator::insertIfAllowed(std::move(draft), store, self->isEnabled_,
                                                      self->writePermission_);
    self.reset();
    inserted = co_await std::move(insert);
  } catch (...) {
    failed = true;
  }
  self = weakSelf.lock();
  if (!self) co_return false;
  if (failed) {
    self->fail(retryFailedMessage);
    co_return false;
  }
  // None means writing was refused right before the insert, or the store refused it.
  if (!inserted) {
    self->fail(retryInsertRefusedMessage);
    co_return false;
  }

  // Show the new entry only when the user left the list as it was.
  if (self->generation_ != generation || self->searchText() != searchText ||
      self->selectedID() != selectedID) {
    co_return true;
  }
  // When the text was not empty, this schedules a debounced search. reloadResult right after
  // cancels it and raises the generation again, so only the reload's page is applied.
  self->setSearchText(std::string());
  self.reset();
  auto reloading = reloadResult(weakSelf);
  const std::optional<Shown> shown = co_await std::move(reloading);
  self = weakSelf.lock();
  if (!self || !shown) co_return true;
  // The new entry is selected only when no later load or search has replaced the reloaded page and
  // the entry is listed in it.
  if (shown->generation == self->generation_ && shown->query == self->searchText() &&
      lists(self->entries(), newID)) {
    self->selectedID_.set(newID);
    self->notice_.set(std::string(retrySavedNotice));
  }
  co_return true;
}

}  // namespace quorvane
