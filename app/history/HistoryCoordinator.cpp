/*
 * Records a finished dictation in history once its text has been delivered, and publishes a status
 * for each attempt. deliverAndRecord runs the delivery first. Unless the task was cancelled or the
 * work has no completion for the session, it then builds a Request and passes it to runRecord;
 * record enters runRecord directly. runRecord checks, in order, cancellation, whether history may
 * be written, the target's eligibility, the delivery outcome and blank text, then builds a Draft,
 * opens the store lazily and inserts through insertIfAllowed, which checks permission once more
 * just before writing. The coroutines reach the coordinator only through a weak pointer between
 * awaits, so one released midway publishes nothing.
 */
#include "app/history/HistoryCoordinator.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "app/history/HistoryLogger.h"
#include "modules/settings/RecordingRetention.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// What a delivery outcome is stored as; nothing when the outcome ends the attempt with a status
// of its own.
struct StoredDelivery {
  HistoryStore::DeliveryResult result;
  // Set only for failed and copied outcomes, from the coordinator's fixed summary texts.
  std::optional<std::string> failureSummary;
};

std::variant<StoredDelivery, HistoryCoordinator::Status> storedDelivery(
    const HistoryCoordinator::Outcome& outcome) {
  using Result = HistoryStore::DeliveryResult;
  using Status = HistoryCoordinator::Status;
  // No result means the delivery failed; it is still stored, as failed with the failure summary.
  if (!outcome.result()) {
    return StoredDelivery{Result::failed, std::string(HistoryCoordinator::failedSummary)};
  }
  switch (outcome.result()->kind()) {
    case TextOutput::Result::Case::insertedUsingAccessibility:
      return StoredDelivery{Result::inserted, std::nullopt};
    case TextOutput::Result::Case::pasteDispatched:
      return StoredDelivery{Result::pasteDispatched, std::nullopt};
    case TextOutput::Result::Case::copiedToClipboard:
      return StoredDelivery{Result::copied, std::string(HistoryCoordinator::copiedSummary)};
    // Nothing delivered and cancelled outcomes store no entry and end the attempt with a status of
    // their own.
    case TextOutput::Result::Case::nothingToDeliver:
      return Status::noTranscript();
    case TextOutput::Result::Case::cancelled:
      return Status::cancelled();
  }
  // Reached only for a kind value outside the cases listed above.
  return Status::noTranscript();
}

}  // namespace

std::shared_ptr<HistoryCoordinator> HistoryCoordinator::create(
    fs::path recordingsDirectory, IsEnabled isEnabled,
    std::shared_ptr<HistoryStore::WritePermission> writePermission, OpenStore openStore,
    IsOwnedRecordingName isOwnedRecordingName) {
  // make_shared gives the object shared ownership from the start, which weak_from_this in
  // deliverAndRecord and record needs in order to return a usable pointer.
  return std::make_shared<HistoryCoordinator>(
      Passkey{}, std::move(recordingsDirectory), std::move(isEnabled), std::move(writePermission),
      std::move(openStore), std::move(isOwnedRecordingName));
}

HistoryCoordinator::HistoryCoordinator(Passkey, fs::path recordingsDirectory, IsEnabled isEnabled,
                                       std::shared_ptr<HistoryStore::WritePermission> permission,
                                       OpenStore openStore,
                                       IsOwnedRecordingName isOwnedRecordingName)
    : recordingsDirectory_(RecordingRetention::standardized(recordingsDirectory)),
      isEnabled_(std::move(isEnabled)),
      writePermission_(std::move(permission)),
      openStore_(openStore ? std::move(openStore)
                           : OpenStore([] { return std::make_shared<HistoryStore>(); })),
      isOwnedRecordingName_(isOwnedRecordingName
                                ? std::move(isOwnedRecordingName)
                                : IsOwnedRecordingName([](std::string_view name) {
                                    return SettingsStore::isOwnedRecordingName(name);
                                  })) {}

bool HistoryCoordinator::canWrite(const IsEnabled& isEnabled,
                                  const std::shared_ptr<HistoryStore::WritePermission>& permission,
                                  bool taskCancelled) {
  // A missing isEnabled callback counts as disabled. A missing permission object does not block
  // writing; only one that reports itself disabled does.
  if (!isEnabled || !isEnabled()) return false;
  if (permission && !permission->isEnabled()) return false;
  return !taskCancelled;
}

platform::Task<TextOutput::Result> HistoryCoordinator::deliverAndRecord(
    std::shared_ptr<DictationWorkCoordinator> work, platform::Uuid sessionID,
    TextOutput::TargetMetadata metadata, Deliver deliver) {
  return runDeliverAndRecord(weak_from_this(), std::move(work), sessionID, std::move(metadata),
                             std::move(deliver));
}

platform::Task<TextOutput::Result> HistoryCoordinator::runDeliverAndRecord(
    std::weak_ptr<HistoryCoordinator> weakSelf, std::shared_ptr<DictationWorkCoordinator> work,
    platform::Uuid sessionID, TextOutput::TargetMetadata metadata, Deliver deliver) {
  // The delivery runs first, and its result is returned unchanged on every path, whatever happens
  // to the recording.
  auto delivery = deliver();
  TextOutput::Result result = co_await std::move(delivery);
  // A cancelled task returns the delivery result without recording or publishing anything.
  const bool cancelled = co_await platform::isCancelled();
  if (cancelled) co_return result;
  auto self = weakSelf.lock();
  if (!self || !work) co_return result;
  // When the work holds no completion for this session, there is nothing to record.
  auto completion = work->completion(sessionID);
  if (!completion) co_return result;
  Request request{std::move(*completion), std::move(metadata), Outcome::delivered(result),
                  std::nullopt};
  // Releasing the strong pointer before awaiting runRecord keeps this frame from holding the
  // coordinator alive; runRecord locks it again itself.
  self.reset();
  auto recording = runRecord(weakSelf, std::move(request));
  co_await std::move(recording);
  co_return result;
}

platform::Task<HistoryCoordinator::Status> HistoryCoordinator::record(Request request) {
  return runRecord(weak_from_this(), std::move(request));
}

HistoryCoordinator::Status HistoryCoordinator::publish(Status status) {
  status_.set(status);
  return status;
}

platform::Task<HistoryCoordinator::Status> HistoryCoordinator::runRecord(
    std::weak_ptr<HistoryCoordinator> weakSelf, Request request) {
  auto self = weakSelf.lock();
  const bool cancelled = co_await platform::isCancelled();
  // A coordinator that is already gone gets a cancelled status that is returned but never
  // published.
  if (!self) co_return Status::cancelled();
  if (cancelled) co_return self->publish(Status::cancelled());
  // Passes false because cancellation was already handled on the line above.
  if (!canWrite(self->isEnabled_, self->writePermission_, false)) {
    co_return self->publish(Status::disabled());
  }
  if (!request.targetMetadata.isHistoryEligible) co_return self->publish(Status::excluded());

  auto delivery = storedDelivery(request.outcome);
  // Nothing-delivered and cancelled outcomes publish their own status here, before the text is
  // checked.
  if (auto* ended = std::get_if<Status>(&delivery)) co_return self->publish(*ended);
  const auto& stored = std::get<StoredDelivery>(delivery);

  const auto& completion = request.completion;
  // The raw and the final text must both have non-blank content; if either is blank, the attempt
  // counts as having no transcript.
  if (platform::unicode::isBlank(completion.rawText) ||
      platform::unicode::isBlank(completion.finalText)) {
    co_return self->publish(Status::noTranscript());
  }

  HistoryStore::Draft draft(
      completion.id, HistoryStore::timestamp(completion.createdAt), completion.rawText,
      completion.finalText, request.targetMetadata.applicationName,
      request.targetMetadata.bundleIdentifier, languageCode(completion.language),
      completion.duration, std::string(rawValue(completion.mode)), stored.result,
      self->recordingFilename(completion.recordingURL), request.retryOf, stored.failureSummary);

  // The store is opened on first need and then kept. An open that throws or returns null leaves
  // store_ null, so the next record tries to open it again.
  if (!self->store_) {
    try {
      self->store_ = self->openStore_();
    } catch (...) {
      self->store_ = nullptr;
    }
    if (!self->store_) {
      historyLogger().error(failureLogLine);
      co_return self->publish(Status::unavailable(std::string(unavailableMessage)));
    }
  }

  // The coordinator is held only between awaits; one that went away meanwhile publishes nothing.
  auto insert =
      insertIfAllowed(std::move(draft), self->store_, self->isEnabled_, self->writePermission_);
  self.reset();
  std::optional<HistoryStore::Entry> entry;
  bool failed = false;
  try {
    // A CancellationError leaves entry empty and failed false, so the status below becomes
    // cancelled or disabled, not unavailable.
    entry = co_await std::move(insert);
  } catch (const platform::CancellationError&) {
    // Cancelled while the store was saving: not a failure of the history.
  } catch (...) {
    failed = true;
  }
  const bool cancelledMeanwhile = co_await platform::isCancelled();
  // A failure ranks first, then a saved entry, then a cancellation seen after the insert.
  // Otherwise insertIfAllowed returned nothing because writing was off, which is disabled; a store
  // that throws gives unavailable even if the task was also cancelled.
  Status status = failed               ? Status::unavailable(std::string(unavailableMessage))
                  : entry              ? Status::saved(entry->id())
                  : cancelledMeanwhile ? Status::cancelled()
                                       : Status::disabled();
  // The failure is logged before the coordinator is locked again, so it is logged even when no
  // status gets published.
  if (failed) historyLogger().error(failureLogLine);
  self = weakSelf.lock();
  if (!self) co_return status;
  co_return self->publish(std::move(status));
}

platform::Task<std::optional<HistoryStore::Entry>> HistoryCoordinator::insertIfAllowed(
    HistoryStore::Draft draft, std::shared_ptr<HistoryStore> store, IsEnabled isEnabled,
    std::shared_ptr<HistoryStore::WritePermission> permission) {
  // Cancellation, permission and the enabled callback are checked again right before the insert,
  // because the callback's answer can differ from the one runRecord saw before its awaits.
  const bool cancelled = co_await platform::isCancelled();
  if (!canWrite(isEnabled, permission, cancelled) || !store) co_return std::nullopt;
  auto insert = store->insert(std::move(draft), permission);
  co_return co_await std::move(insert);
}

platform::Task<DictationConfiguration> HistoryCoordinator::prepareRetryConfiguration(
    DictationConfiguration configuration, IsEnabled isEnabled,
    std::shared_ptr<HistoryStore::WritePermission> permission, SnapshotSource snapshot) {
  // Both checks throw CancellationError, so disabled history or a cancelled task stops the retry
  // either before the snapshot or after it; a null snapshot source falls back to
  // PersonalizationCoordinator::capture.
  const bool cancelledBefore = co_await platform::isCancelled();
  if (!canWrite(isEnabled, permission, cancelledBefore)) throw platform::CancellationError();
  auto capture = snapshot ? snapshot() : PersonalizationCoordinator::capture();
  PersonalizationCoordinator::Snapshot captured = co_await std::move(capture);
  configuration.setPersonalization(std::move(captured));
  const bool cancelledAfter = co_await platform::isCancelled();
  if (!canWrite(isEnabled, permission, cancelledAfter)) throw platform::CancellationError();
  co_return configuration;
}

std::optional<std::string> HistoryCoordinator::recordingFilename(const fs::path& recording) const {
  if (!recording.has_filename()) return std::nullopt;
  // Only a file directly inside the recordings directory qualifies; a file in one of its
  // subfolders gets no filename.
  if (RecordingRetention::standardized(recording.parent_path()) != recordingsDirectory_) {
    return std::nullopt;
  }
  std::string name = recording.filename().string();
  if (!isOwnedRecordingName_(name)) return std::nullopt;
  const auto fileSystem = RecordingFileSystem::live();
  try {
    // A recordings folder that is a symbolic link, is not a directory, or cannot be inspected
    // gives no filename.
    const auto folder = fileSystem->properties(recordingsDirectory_);
    if (!folder.isDirectory || folder.isSymbolicLink) return std::nullopt;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  try {
    // The recording itself must be a regular file and not a symbolic link; any error other than a
    // missing file gives no filename.
    const auto file = fileSystem->properties(recording);
    if (!file.isRegularFile || file.isSymbolicLink) return std::nullopt;
  } catch (const fs::filesystem_error& error) {
    // A recording deleted since keeps its name in history.
    if (error.code() != std::errc::no_such_file_or_directory) return std::nullopt;
  }
  return name;
}

}  // namespace quorvane
