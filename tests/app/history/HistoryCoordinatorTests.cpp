/*
 * Tests the history coordinator, which decides whether a finished dictation is saved to the
 * history store and reports the resulting status. record() takes a completion, the target's
 * metadata, the delivery outcome and an optional retried id. It runs its checks before the store
 * is opened, then writes a row whose fields derive from those inputs. The store comes from a
 * factory, is opened again after a failed open and is kept after a failed insert. deliverAndRecord
 * returns the delivery's result whatever happens to the save, and prepareRetryConfiguration takes
 * a personalization snapshot only while saving is allowed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/DictationWorkCoordinator.h"
#include "app/history/HistoryCoordinator.h"
#include "modules/history/testing/TaskRunner.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;
using Status = HistoryCoordinator::Status;
using Outcome = HistoryCoordinator::Outcome;
using Result = TextOutput::Result;
using Stored = HistoryStore::DeliveryResult;

// 1,800,000,000,250 ms after the epoch; the row is expected to store 1,800,000,000.25 seconds, so
// the milliseconds survive the conversion.
const platform::WallTime kCreatedAt{std::chrono::milliseconds(1'800'000'000'250)};
// When the third field is false and saving is allowed, the checks answer excluded.
const TextOutput::TargetMetadata kEligible{"Editor", "org.example.editor", true};

// Builds a recording-shaped file name; varying the digit gives distinct names.
std::string recordingName(char digit = '1') {
  return "2026-01-02T03-04-05.678Z-" + std::string(8, digit) + "-1234-4abc-9def-0123456789ab.wav";
}

// A delivery coroutine that finishes at once with the given result.
platform::Task<Result> deliverNow(Result result) {
  co_return result;
}

// A coordinator over a real store in a temporary folder, with its switches and store opener in
// the test's hands.
struct HistoryFixture {
  TemporaryFolder root;
  fs::path recordings = root / "recordings";
  fs::path database = root / "history.sqlite3";
  bool enabled = true;
  int opens = 0;
  bool failOpen = false;
  // Runs inside each open before the failure check, so a test can change state while the store
  // opens.
  std::function<void()> onOpen = [] {};
  // Shared with the coordinator, so toggling it here affects checks and writes already under way.
  std::shared_ptr<HistoryStore::WritePermission> permission =
      std::make_shared<HistoryStore::WritePermission>(true);
  std::shared_ptr<HistoryCoordinator> coordinator;
  testing::TaskRunner runner;

  HistoryFixture() {
    fs::create_directory(recordings);
    // Creates the default recording, so the regular-file case has a real file to find.
    writeFile(recordings / recordingName(), "RIFF");
    coordinator = HistoryCoordinator::create(
        recordings / "sub" / "..", [this] { return enabled; }, permission,
        [this] {
          ++opens;
          onOpen();
          if (failOpen) throw std::runtime_error("cannot open");
          return std::make_shared<HistoryStore>(database);
        });
  }

  DictationWorkCoordinator::Completion completion(std::string rawText = "hello wrold",
                                                  std::string finalText = "Hello world") const {
    return {platform::Uuid::random(),
            kCreatedAt,
            std::move(rawText),
            std::move(finalText),
            SettingsStore::Language::english,
            2.5,
            DictationMode::handsFree,
            recordings / recordingName()};
  }

  // Runs the coordinator's task to completion and returns its status.
  Status record(HistoryCoordinator::Request request) {
    return runner.run(coordinator->record(std::move(request)));
  }
  Status record(Outcome outcome, TextOutput::TargetMetadata metadata = kEligible) {
    return record({completion(), std::move(metadata), std::move(outcome), std::nullopt});
  }
  // Reads the row through a second store on the same database file.
  std::optional<HistoryStore::Entry> stored(const platform::Uuid& id) {
    HistoryStore store(database);
    return runner.run(store.entry(id));
  }
};

TEST(HistoryCoordinator, EachDeliveryOutcomeIsStoredOrEndsWithItsStatus) {
  const struct {
    const char* what;
    Outcome outcome;
    std::optional<Stored> stored;
    std::optional<std::string> summary;
    Status::Case status;
  } cases[] = {
      {"inserted", Outcome::delivered(Result::insertedUsingAccessibility()), Stored::inserted,
       std::nullopt, Status::Case::saved},
      {"pasted", Outcome::delivered(Result::pasteDispatched()), Stored::pasteDispatched,
       std::nullopt, Status::Case::saved},
      {"copied", Outcome::delivered(Result::copiedToClipboard("No focused text field.")),
       Stored::copied, "Text was copied to the clipboard instead of inserted.",
       Status::Case::saved},
      {"copied for another reason", Outcome::delivered(Result::copiedToClipboard("Secure input.")),
       Stored::copied, "Text was copied to the clipboard instead of inserted.",
       Status::Case::saved},
      {"failed", Outcome::deliveryFailed(), Stored::failed,
       "Text delivery failed. Copy the saved text to recover it.", Status::Case::saved},
      {"nothing to deliver", Outcome::delivered(Result::nothingToDeliver()), std::nullopt,
       std::nullopt, Status::Case::noTranscript},
      {"cancelled", Outcome::delivered(Result::cancelled()), std::nullopt, std::nullopt,
       Status::Case::cancelled},
  };
  // Each case uses a new fixture, so opens counts only that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryFixture history;
    const auto completion = history.completion();
    const Status status = history.record({completion, kEligible, c.outcome, std::nullopt});
    EXPECT_EQ(status.kind(), c.status);
    EXPECT_EQ(history.coordinator->status().get(), status);
    // Outcomes that store nothing never open the store.
    if (!c.stored) {
      EXPECT_EQ(history.opens, 0);
      continue;
    }
    EXPECT_EQ(status, Status::saved(completion.id));
    const auto entry = history.stored(completion.id);
    ASSERT_TRUE(entry);
    // The row holds the timestamp in seconds, english as en, the mode by name, a result mapped
    // from the outcome, the recording's file name only and no retry id. Only copied and failed
    // deliveries get a summary, and both copy reasons give the same one.
    const HistoryStore::Draft expected(
        completion.id, HistoryStore::Timestamp(std::chrono::duration<double>(1'800'000'000.25)),
        "hello wrold", "Hello world", "Editor", "org.example.editor", "en", 2.5, "handsFree",
        *c.stored, recordingName(), std::nullopt, c.summary);
    EXPECT_EQ(entry->fields(), expected);
  }
}

TEST(HistoryCoordinator, ChecksRunInOrderBeforeTheStoreIsOpened) {
  const auto copied = Outcome::delivered(Result::copiedToClipboard("x"));
  {
    HistoryFixture history;
    history.enabled = false;
    // With history switched off, the answer is disabled even for a cancelled outcome and an
    // ineligible target.
    EXPECT_EQ(history.record(Outcome::delivered(Result::cancelled()), {"A", "a", false}),
              Status::disabled());
  }
  {
    HistoryFixture history;
    // Revoked permission also gives disabled, ahead of the ineligible target.
    history.permission->setEnabled(false);
    EXPECT_EQ(history.record(copied, {"A", "a", false}), Status::disabled());
    history.permission->setEnabled(true);
    // With permission back, the ineligible target gives excluded before the nothing-to-deliver
    // outcome is weighed.
    EXPECT_EQ(history.record(Outcome::delivered(Result::nothingToDeliver()), {"A", "a", false}),
              Status::excluded());
    // A raw or final text of only whitespace means no transcript, whichever of the two is blank.
    for (auto [raw, final] : {std::pair{"hello", " \n\t"}, std::pair{"\n", "Hello"}}) {
      EXPECT_EQ(history.record({history.completion(raw, final), kEligible, copied, std::nullopt}),
                Status::noTranscript());
    }
    EXPECT_EQ(history.opens, 0);
    // Run under cancellation, record reports cancelled; none of the paths above opened the store.
    EXPECT_EQ(history.runner.runCancelled(history.coordinator->record(
                  {history.completion(), kEligible, copied, std::nullopt})),
              Status::cancelled());
    EXPECT_EQ(history.opens, 0);
  }
}

TEST(HistoryCoordinator, AFailedOpenOrInsertIsReportedAndTheNextAttemptOpensAgain) {
  platform::ScopedLogCapture log;
  HistoryFixture history;
  const auto pasted = Outcome::delivered(Result::pasteDispatched());
  const Status unavailable =
      Status::unavailable("History could not be saved. Dictation delivery is unaffected.");
  // The open throws, and the caller gets unavailable plus one fixed log line.
  history.failOpen = true;

  EXPECT_EQ(history.record(pasted), unavailable);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("[History] Saving transcript history failed. "
                                                     "Dictation delivery is unaffected."));

  // The next record opens the store again and saves.
  history.failOpen = false;
  const auto completion = history.completion();
  EXPECT_EQ(history.record({completion, kEligible, pasted, std::nullopt}),
            Status::saved(completion.id));
  EXPECT_EQ(history.opens, 2);

  // The same dictation again: the store refuses the duplicate and the store stays open.
  log.clear();
  // The same id fails inside the store. Status and log match a failed open, but opens stays 2, so
  // the open store is kept.
  EXPECT_EQ(history.record({completion, kEligible, pasted, std::nullopt}), unavailable);
  EXPECT_EQ(log.messages().back(),
            "[History] Saving transcript history failed. Dictation delivery is unaffected.");
  EXPECT_EQ(history.opens, 2);
}

TEST(HistoryCoordinator, SavingSwitchedOffAfterTheChecksStillPreventsTheRow) {
  HistoryFixture history;
  const auto completion = history.completion();
  // Permission is withdrawn during the open, after the checks have passed; the coordinator still
  // reports disabled and writes no row.
  history.onOpen = [&] { history.permission->setEnabled(false); };

  EXPECT_EQ(history.record({completion, kEligible, Outcome::delivered(Result::pasteDispatched()),
                            std::nullopt}),
            Status::disabled());
  EXPECT_EQ(history.stored(completion.id), std::nullopt);
}

TEST(HistoryCoordinator, OnlyARegularOwnedFileDirectlyInARealRecordingsFolderKeepsItsName) {
  HistoryFixture history;
  const fs::path linkedFolder = history.root / "linked";
  // A symbolic link to the recordings folder, used at the end of the test.
  fs::create_directory_symlink(history.recordings, linkedFolder);
  // A link to the real recording, under a recording-shaped name.
  fs::create_symlink(history.recordings / recordingName(), history.recordings / recordingName('2'));
  fs::create_directory(history.recordings / recordingName('3'));
  fs::create_directory(history.recordings / "sub");
  writeFile(history.recordings / "sub" / recordingName('4'), "RIFF");
  writeFile(history.recordings / "take.wav", "RIFF");
  writeFile(history.root / recordingName('5'), "RIFF");

  const struct {
    const char* what;
    fs::path file;
    std::optional<std::string> name;
  } cases[] = {
      {"recording", history.recordings / recordingName(), recordingName()},
      {"deleted since", history.recordings / recordingName('6'), recordingName('6')},
      {"symbolic link", history.recordings / recordingName('2'), std::nullopt},
      {"directory", history.recordings / recordingName('3'), std::nullopt},
      {"in a sub-folder", history.recordings / "sub" / recordingName('4'), std::nullopt},
      {"foreign name", history.recordings / "take.wav", std::nullopt},
      {"outside the folder", history.root / recordingName('5'), std::nullopt},
  };
  // Every case is stored with delivery failed, and only the recording name varies. The name is
  // kept just for the real regular file and for a name whose file no longer exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto completion = history.completion();
    completion.recordingURL = c.file;
    history.record({completion, kEligible, Outcome::deliveryFailed(), std::nullopt});
    const auto entry = history.stored(completion.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->recordingFilename(), c.name);
  }

  // The same recording reached through a linked recordings folder gets no name.
  auto linked = HistoryCoordinator::create(
      linkedFolder, [] { return true; }, nullptr,
      [&] { return std::make_shared<HistoryStore>(history.database); });
  auto completion = history.completion();
  // The real recording, reached through the linked folder, gets no name. The row is still saved,
  // though this coordinator has no permission object.
  completion.recordingURL = linkedFolder / recordingName();
  const auto status = history.runner.run(
      linked->record({completion, kEligible, Outcome::deliveryFailed(), std::nullopt}));
  EXPECT_EQ(status, Status::saved(completion.id));
  EXPECT_EQ(history.stored(completion.id)->recordingFilename(), std::nullopt);
}

TEST(HistoryCoordinator, DeliverAndRecordRecordsTheCurrentDictationAndAlwaysReturnsTheDelivery) {
  HistoryFixture history;
  auto work = std::make_shared<DictationWorkCoordinator>();
  auto configuration = testing::makeConfiguration();
  // Takes a push-to-talk dictation through transcription, making it the work coordinator's current
  // one.
  const auto id = *work->begin(configuration, DictationMode::pushToTalk, kCreatedAt);
  work->finishCapture(DictationMode::pushToTalk);
  work->recordingFinished(id, history.recordings / recordingName(), 1.5);
  work->transcriptionFinished(id, "hi", "Hi");
  const Result copied = Result::copiedToClipboard("No focused text field.");
  // Each call returns a new delivery task.
  auto deliver = [copied] { return deliverNow(copied); };

  // Cancelled after delivery: the result comes back and nothing is recorded.
  EXPECT_EQ(history.runner.runCancelled(
                history.coordinator->deliverAndRecord(work, id, kEligible, deliver)),
            copied);
  // Status stays ready after the cancelled run.
  EXPECT_EQ(history.coordinator->status().get(), Status::ready());
  // A dictation that is not current is not recorded either.
  EXPECT_EQ(history.runner.run(history.coordinator->deliverAndRecord(work, platform::Uuid::random(),
                                                                     kEligible, deliver)),
            copied);
  EXPECT_EQ(history.coordinator->status().get(), Status::ready());

  // The current dictation is saved with the mode it began in and no retry id.
  EXPECT_EQ(history.runner.run(history.coordinator->deliverAndRecord(work, id, kEligible, deliver)),
            copied);
  EXPECT_EQ(history.coordinator->status().get(), Status::saved(id));
  const auto entry = history.stored(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->deliveryResult(), Stored::copied);
  EXPECT_EQ(entry->mode(), "pushToTalk");
  EXPECT_EQ(entry->retryOf(), std::nullopt);

  // A failure to save never reaches the caller.
  history.enabled = false;
  // Disabled history changes only the status; the delivery result still comes back.
  EXPECT_EQ(history.runner.run(history.coordinator->deliverAndRecord(work, id, kEligible, deliver)),
            copied);
  EXPECT_EQ(history.coordinator->status().get(), Status::disabled());
}

TEST(HistoryCoordinator, ARetryIsStoredWithTheEntryItRetriesAndWithoutALanguageWhenAutomatic) {
  HistoryFixture history;
  auto completion = history.completion();
  // Automatic language is stored as no language.
  completion.language = SettingsStore::Language::automatic;
  const auto original = platform::Uuid::random();
  // The fourth field is the id of the entry being retried.
  EXPECT_EQ(history.record({completion, kEligible,
                            Outcome::delivered(Result::copiedToClipboard("Retry")), original}),
            Status::saved(completion.id));
  const auto entry = history.stored(completion.id);
  EXPECT_EQ(entry->retryOf(), original);
  EXPECT_EQ(entry->language(), std::nullopt);
}

// Runs during() as the snapshot is taken, then returns a snapshot marked with a warning, so the
// test can tell it was used.
platform::Task<PersonalizationCoordinator::Snapshot> warningSnapshot(std::function<void()> during) {
  during();
  PersonalizationCoordinator::Snapshot snapshot;
  snapshot.warning = "captured";
  co_return snapshot;
}

TEST(HistoryCoordinator, ARetryConfigurationTakesAFreshSnapshotOnlyWhileSavingIsAllowed) {
  testing::TaskRunner runner;
  bool enabled = true;
  auto permission = std::make_shared<HistoryStore::WritePermission>(true);
  int captures = 0;
  std::function<void()> during = [&] { ++captures; };
  auto prepare = [&] {
    return HistoryCoordinator::prepareRetryConfiguration(
        testing::makeConfiguration(), [&] { return enabled; }, permission,
        [&] { return warningSnapshot(during); });
  };

  // With saving allowed, the configuration carries the fresh snapshot and keeps the base
  // configuration's other settings, such as the shortcut.
  const auto configuration = runner.run(prepare());
  EXPECT_EQ(configuration.personalization().warning, "captured");
  EXPECT_EQ(configuration.shortcut(), testing::makeConfiguration().shortcut());

  // When saving is switched off beforehand, preparation throws cancellation without capturing a
  // snapshot.
  enabled = false;
  EXPECT_THROW(runner.run(prepare()), platform::CancellationError);
  EXPECT_EQ(captures, 1);

  // Switched off while the snapshot was being captured.
  enabled = true;
  // The permission is revoked during the capture. The capture runs, yet preparation still cancels,
  // so permission is checked again after the snapshot.
  during = [&] {
    ++captures;
    permission->setEnabled(false);
  };
  EXPECT_THROW(runner.run(prepare()), platform::CancellationError);
  EXPECT_EQ(captures, 2);
}

}  // namespace
}  // namespace quorvane
