/*
 * Tests how RecordingCleanupCoordinator queues recording deletions while the app is busy and runs
 * them once it may. Each test calls process() with a retention policy, an optional recording (none
 * meaning a sweep) and whether it can run now. ScriptedCleanup supplies the retention operation
 * that process() calls: it records each call together with the files still queued at that moment,
 * and it throws the exceptions it is given. The checks then compare the calls, the outcome of the
 * last run and the files left pending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/history/RecordingCleanupCoordinator.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Policy = SettingsStore::RetentionPolicy;
using Outcome = RecordingCleanupCoordinator::Outcome;

const fs::path kFolder = "/data/recordings";
const fs::path kFirst =
    kFolder / "2026-01-02T03-04-05.100Z-00000000-0000-4000-8000-000000000001.wav";
const fs::path kSecond =
    kFolder / "2026-01-02T03-04-05.200Z-00000000-0000-4000-8000-000000000002.wav";
const fs::path kThird =
    kFolder / "2026-01-02T03-04-05.300Z-00000000-0000-4000-8000-000000000003.wav";

// One call of the operation; pendingDuringCall shows which files were still queued while it ran.
struct Call {
  Policy policy;
  std::optional<fs::path> file;
  std::set<fs::path> pendingDuringCall;
  friend bool operator==(const Call&, const Call&) = default;
};

// The retention operation, scripted: records every call with what was queued at that moment,
// answers a count per file (3 for the sweep) and fails for the files it is told to.
struct ScriptedCleanup {
  RecordingCleanupCoordinator coordinator;
  std::vector<Call> calls;
  std::map<fs::path, std::exception_ptr> failures;

  // The lambda captures this, so the ScriptedCleanup must stay in place while the coordinator may
  // call it.
  RecordingCleanupCoordinator::Operation operation() {
    return [this](Policy policy, const std::optional<fs::path>& file) -> std::int64_t {
      // Snapshotting the queue here shows that a job leaves the queue before its own call.
      calls.push_back({policy, file, coordinator.pendingFileURLs()});
      if (file) {
        if (auto failure = failures.find(*file); failure != failures.end()) {
          std::rethrow_exception(failure->second);
        }
        // Each file counts as 1 deletion and a sweep as 3, so the outcome shows which run produced
        // it.
        return 1;
      }
      return 3;
    };
  }
  void process(Policy policy, std::optional<fs::path> file, bool canRun) {
    coordinator.process(policy, file, canRun, operation());
  }
};

std::exception_ptr accessDenied(const fs::path& file) {
  return std::make_exception_ptr(
      fs::filesystem_error("unlink", file, std::make_error_code(std::errc::permission_denied)));
}

TEST(RecordingCleanupCoordinator, KeepQueuesAndRunsNothing) {
  ScriptedCleanup cleanup;
  cleanup.process(Policy::keep, kFirst, true);
  // Under keep, neither the file nor the sweep is queued or run, and no outcome is set.
  cleanup.process(Policy::keep, std::nullopt, true);
  EXPECT_TRUE(cleanup.calls.empty());
  EXPECT_EQ(cleanup.coordinator.outcome(), std::nullopt);
  EXPECT_TRUE(cleanup.coordinator.pendingFileURLs().empty());
}

TEST(RecordingCleanupCoordinator, JobsQueuedWhileBusyRunOldestFirstAtTheIdleTriggerThenTheSweep) {
  ScriptedCleanup cleanup;
  // A dictation in flight, then the microphone test: nothing may run.
  cleanup.process(Policy::deleteAfterTranscription, kFirst, false);
  // kFolder / "." / the same name is kFirst written another way; it is queued only once, and the
  // call below keeps the first policy it was queued with.
  cleanup.process(Policy::sevenDays, kFolder / "." / kFirst.filename(), false);
  cleanup.process(Policy::sevenDays, kSecond, false);
  EXPECT_TRUE(cleanup.calls.empty());
  EXPECT_EQ(cleanup.coordinator.outcome(), std::nullopt);
  EXPECT_EQ(cleanup.coordinator.pendingFileURLs(), (std::set{kFirst, kSecond}));

  // Idle again: the held-back settings ask for a sweep by the stored policy.
  cleanup.process(Policy::sevenDays, std::nullopt, true);

  // Queued files run oldest first, each gone from the queue during its own call, and the sweep
  // runs last.
  EXPECT_EQ(cleanup.calls, (std::vector<Call>{
                               {Policy::deleteAfterTranscription, kFirst, {kSecond}},
                               {Policy::sevenDays, kSecond, {}},
                               {Policy::sevenDays, std::nullopt, {}},
                           }));
  // The outcome is the last run's count (3), not a total of all runs.
  EXPECT_EQ(cleanup.coordinator.outcome(), Outcome::deleted(3));
  EXPECT_TRUE(cleanup.coordinator.pendingFileURLs().empty());
}

TEST(RecordingCleanupCoordinator,
     AFinishedRecordingRunsAfterTheWaitingOnesAndEndsWithItsOwnResult) {
  ScriptedCleanup cleanup;
  cleanup.process(Policy::deleteAfterTranscription, kFirst, false);
  cleanup.process(Policy::deleteAfterTranscription, kSecond, true);

  EXPECT_EQ(cleanup.calls, (std::vector<Call>{
                               {Policy::deleteAfterTranscription, kFirst, {kSecond}},
                               {Policy::deleteAfterTranscription, kSecond, {}},
                           }));
  // The outcome is deleted(1), not 2: it comes from this recording's run alone.
  EXPECT_EQ(cleanup.coordinator.outcome(), Outcome::deleted(1));

  // Without a file, deleteAfterTranscription has nothing to sweep.
  cleanup.calls.clear();
  // Only the file-less call under deleteAfterTranscription is skipped; the outcome from before
  // stays.
  cleanup.process(Policy::deleteAfterTranscription, std::nullopt, true);
  EXPECT_TRUE(cleanup.calls.empty());
  EXPECT_EQ(cleanup.coordinator.outcome(), Outcome::deleted(1));
}

TEST(RecordingCleanupCoordinator, AFailingJobStaysQueuedAndProtectedWhileTheSweepStillRuns) {
  ScriptedCleanup cleanup;
  cleanup.failures[kFirst] = accessDenied(kFirst);
  cleanup.process(Policy::deleteAfterTranscription, kFirst, false);
  cleanup.process(Policy::deleteAfterTranscription, kSecond, false);

  cleanup.process(Policy::sevenDays, std::nullopt, true);

  // The failing kFirst returns to the queue, so it is pending during kSecond's call and the
  // sweep's, which keeps the sweep from deleting it.
  EXPECT_EQ(cleanup.calls, (std::vector<Call>{
                               {Policy::deleteAfterTranscription, kFirst, {kSecond}},
                               {Policy::deleteAfterTranscription, kSecond, {kFirst}},
                               {Policy::sevenDays, std::nullopt, {kFirst}},
                           }));
  // The failure stays the outcome even though the later runs succeeded.
  EXPECT_EQ(cleanup.coordinator.outcome(),
            Outcome::failed("Permission denied: " + kFirst.filename().string()));
  EXPECT_EQ(cleanup.coordinator.pendingFileURLs(), std::set{kFirst});

  // Busy again: the outcome stays; then the failed job is tried again, first.
  cleanup.calls.clear();
  cleanup.process(Policy::deleteAfterTranscription, kThird, false);
  // Queuing while busy runs nothing and leaves the earlier outcome in place.
  EXPECT_TRUE(cleanup.calls.empty());
  cleanup.failures.clear();
  cleanup.process(Policy::deleteAfterTranscription, std::nullopt, true);
  // The retried kFirst runs before kThird, which was queued later.
  EXPECT_EQ(cleanup.calls, (std::vector<Call>{
                               {Policy::deleteAfterTranscription, kFirst, {kThird}},
                               {Policy::deleteAfterTranscription, kThird, {}},
                           }));
  EXPECT_EQ(cleanup.coordinator.outcome(), Outcome::deleted(1));
  EXPECT_TRUE(cleanup.coordinator.pendingFileURLs().empty());
}

TEST(RecordingCleanupCoordinator, ARefusedRecordingIsDroppedAfterItsFailureIsShown) {
  ScriptedCleanup cleanup;
  cleanup.failures[kFirst] =
      std::make_exception_ptr(SettingsStore::RetentionError::unsafeRecording(kFirst));

  cleanup.process(Policy::deleteAfterTranscription, kFirst, true);

  EXPECT_EQ(cleanup.coordinator.outcome(),
            Outcome::failed("Quorvane refused to delete an unsafe recording: " +
                            kFirst.filename().string()));
  // A recording refused as unsafe is not queued again, unlike one that hit a filesystem error.
  EXPECT_TRUE(cleanup.coordinator.pendingFileURLs().empty());

  cleanup.calls.clear();
  cleanup.process(Policy::sevenDays, std::nullopt, true);
  // The dropped file is no longer pending during the next sweep.
  EXPECT_EQ(cleanup.calls, (std::vector<Call>{{Policy::sevenDays, std::nullopt, {}}}));
  EXPECT_EQ(cleanup.coordinator.outcome(), Outcome::deleted(3));
}

TEST(RecordingCleanupCoordinator, AFailingSweepBecomesTheOutcome) {
  RecordingCleanupCoordinator coordinator;
  coordinator.process(Policy::sevenDays, std::nullopt, true,
                      [](Policy, const std::optional<fs::path>&) -> std::int64_t {
                        throw SettingsStore::RetentionError::invalidRecordingsDirectory();
                      });
  EXPECT_EQ(coordinator.outcome(),
            Outcome::failed("The recordings folder is unavailable or unsafe."));
}

}  // namespace
}  // namespace quorvane
