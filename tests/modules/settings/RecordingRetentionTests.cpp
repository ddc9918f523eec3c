/*
 * Tests RecordingRetention's three operations: `cleanup` sweeps a folder by policy and age,
 * `deleteAllRecordings` clears every deletable recording, and `applyRetention` handles a single
 * file. They also test SettingsStore's forwarding of these calls with its stored policy.
 * RecordingsFolder builds one entry of each kind that must be told apart, with fixed modification
 * times relative to `kNow`. Together the tests show that only regular, unprotected files with
 * owned names directly inside the folder are removed. FailingFileSystem wraps the live file system
 * to inject errors for chosen paths, so the tests can check how a sweep handles files that vanish
 * and hard failures.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "modules/settings/RecordingRetention.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/testing/ErrorTesting.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

using platform::testing::expectThrow;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;
using quorvane::RecordingFileProperties;
using quorvane::RecordingFileSystem;
using quorvane::RecordingRetention;
using quorvane::SettingsStore;
using Policy = SettingsStore::RetentionPolicy;
using RetentionError = SettingsStore::RetentionError;
namespace fs = std::filesystem;

namespace {

constexpr auto kDay = std::chrono::hours(24);
// A fixed "now" keeps every age in these tests exact and independent of the real clock.
const platform::WallTime kNow{std::chrono::seconds(1'800'000'000)};

// Builds a name in the recorder's form, with the digit repeated as the first UUID group, so each
// digit yields a distinct owned name.
std::string ownedName(char digit) {
  return "2026-01-02T03-04-05.678Z-" + std::string(8, digit) + "-1234-4abc-9def-0123456789ab.wav";
}

// Sets both access and modification time, splitting the time into whole seconds and a nanosecond
// remainder. AT_SYMLINK_NOFOLLOW dates the link itself, so aging `link` leaves its target
// `outside` unchanged.
void setModified(const fs::path& path, platform::WallTime when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A recordings folder with a recording of each kind that retention must tell apart.
struct RecordingsFolder {
  TemporaryFolder root;
  // Relies on declaration order: `root` is declared first, so it exists before the paths below are
  // built from it.
  fs::path folder = root / "recordings";
  // Has an owned name but sits beside the folder, not inside it; it is also the target of `link`.
  fs::path outside = root / ownedName('0');
  fs::path eightDaysOld = folder / ownedName('1');
  fs::path sixDaysOld = folder / ownedName('2');
  fs::path atCutoff = folder / ownedName('3');
  fs::path foreign = folder / "notes.txt";
  fs::path link = folder / ownedName('4');
  // A directory with an owned name, holding an owned file one level down.
  fs::path subfolder = folder / ownedName('5');

  RecordingsFolder() {
    for (const auto& file : {outside, eightDaysOld, sixDaysOld, atCutoff, foreign}) {
      writeFile(file, "RIFF");
    }
    fs::create_symlink(outside, link);
    fs::create_directory(subfolder);
    writeFile(subfolder / ownedName('6'), "RIFF");
    // Everything here except `sixDaysOld` and `atCutoff` is eight days old, so age alone cannot
    // explain which entries are kept.
    for (const auto& path : {outside, eightDaysOld, foreign, link, subfolder}) {
      setModified(path, kNow - 8 * kDay);
    }
    setModified(sixDaysOld, kNow - 6 * kDay);
    // Exactly at the seven-day cutoff. The sweep test keeps it, so only files strictly older than
    // the cutoff go.
    setModified(atCutoff, kNow - RecordingRetention::sevenDays);
  }

  // Lists only direct entries of the folder; it starts with six names, a count the missing-folder
  // test relies on.
  std::set<std::string> remaining() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// Fractional seconds from one to nine digits are accepted, but a missing fraction or colons in the
// time are not. Letter case is ignored throughout. Any prefix, path, trailing text, newline or
// NUL, a shortened UUID or a non-hex digit makes a name foreign.
TEST(RecordingRetention, OwnedNamesFollowTheRecorderFormIgnoringCase) {
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const struct {
    std::string name;
    bool owned;
  } cases[] = {
      {"2026-01-02T03-04-05.678Z-" + uuid + ".wav", true},
      {"2026-01-02T03-04-05.6Z-" + uuid + ".wav", true},
      {"2026-01-02T03-04-05.123456789Z-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.wav", true},
      {"2026-01-02T03-04-05.678Z-" + uuid + ".WAV", true},
      {"2026-01-02t03-04-05.678z-" + uuid + ".wav", true},
      {"2026-01-02T03-04-05Z-" + uuid + ".wav", false},
      {"2026-01-02T03:04:05.678Z-" + uuid + ".wav", false},
      {"2026-01-02T03-04-05.678Z-" + uuid + ".wav.txt", false},
      {"2026-01-02T03-04-05.678Z-" + uuid + ".wav\n", false},
      {"x2026-01-02T03-04-05.678Z-" + uuid + ".wav", false},
      {"recordings/2026-01-02T03-04-05.678Z-" + uuid + ".wav", false},
      {"2026-01-02T03-04-05.678Z-" + uuid.substr(1) + ".wav", false},
      {"2026-01-02T03-04-05.678Z-0g1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.wav", false},
      {std::string("2026-01-02T03-04-05.678Z-") + uuid + ".wav" + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsStore::isOwnedRecordingName(c.name), c.owned);
  }
}

// Of the eight-day-old entries, only the regular owned file goes. The foreign file, the link and
// the sub-folder stay, and neither the link's target nor the nested file is touched.
TEST(RecordingRetention, SevenDaySweepDeletesOnlyOldOwnedRegularFiles) {
  RecordingsFolder recordings;
  const auto kept = recordings.remaining();

  const auto result = RecordingRetention().cleanup(recordings.folder, {}, kNow, Policy::sevenDays);

  EXPECT_EQ(result.deleted, std::vector{recordings.eightDaysOld});
  auto expected = kept;
  expected.erase(recordings.eightDaysOld.filename().string());
  EXPECT_EQ(recordings.remaining(), expected);
  EXPECT_TRUE(fs::exists(recordings.outside));
  EXPECT_TRUE(fs::exists(recordings.subfolder / ownedName('6')));
}

TEST(RecordingRetention, SweepSparesProtectedFilesAndOtherPoliciesTouchNothing) {
  RecordingsFolder recordings;
  // Protected in a spelling of its own: protection compares standardized paths.
  const std::set<fs::path> protectedFiles{recordings.folder / "." / ownedName('1')};
  EXPECT_TRUE(RecordingRetention()
                  .cleanup(recordings.folder, protectedFiles, kNow, Policy::sevenDays)
                  .deleted.empty());
  for (auto policy : {Policy::keep, Policy::deleteAfterTranscription}) {
    EXPECT_TRUE(RecordingRetention().cleanup(recordings.folder, {}, kNow, policy).deleted.empty());
  }
  EXPECT_TRUE(fs::exists(recordings.eightDaysOld));
}

// Age is ignored here. Deletions are reported in path order (digits 1, 3, 9), and the protected
// `sixDaysOld` survives. The foreign file, the link and the sub-folder are left in place.
TEST(RecordingRetention, DeleteAllSparesProtectedAndForeignFilesAndReportsInPathOrder) {
  RecordingsFolder recordings;
  const fs::path extra = recordings.folder / ownedName('9');
  writeFile(extra, "RIFF");

  const auto result =
      RecordingRetention().deleteAllRecordings(recordings.folder, {recordings.sixDaysOld});

  EXPECT_EQ(result.deleted, (std::vector{recordings.eightDaysOld, recordings.atCutoff, extra}));
  EXPECT_EQ(recordings.remaining(),
            (std::set<std::string>{ownedName('2'), "notes.txt", ownedName('4'), ownedName('5')}));
  EXPECT_TRUE(fs::exists(recordings.outside));
}

TEST(RecordingRetention, AfterTranscriptionDeletesTheRecordingAndRefusesUnsafeOnes) {
  RecordingsFolder recordings;
  const RecordingRetention retention;

  // Both arguments are spelled unusually, one with "." and one with a trailing separator, yet the
  // file is still recognized as directly inside the folder.
  const auto result =
      retention.applyRetention(recordings.folder / "." / ownedName('1'), recordings.folder / "", {},
                               Policy::deleteAfterTranscription);
  EXPECT_EQ(result.deleted, std::vector{recordings.eightDaysOld});
  EXPECT_FALSE(fs::exists(recordings.eightDaysOld));

  const struct {
    const char* what;
    fs::path file;
    std::set<fs::path> protectedFiles;
  } refused[] = {
      {"protected", recordings.sixDaysOld, {recordings.sixDaysOld}},
      {"outside the folder", recordings.outside, {}},
      {"in a sub-folder", recordings.subfolder / ownedName('6'), {}},
      {"foreign name", recordings.foreign, {}},
      {"symbolic link", recordings.link, {}},
      {"directory", recordings.subfolder, {}},
  };
  // Each refusal throws unsafeRecording for that path, and the description names only the file
  // name.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto error = expectThrow<RetentionError>([&] {
      retention.applyRetention(c.file, recordings.folder, c.protectedFiles,
                               Policy::deleteAfterTranscription);
    });
    EXPECT_EQ(error, RetentionError::unsafeRecording(c.file));
    EXPECT_EQ(error.description(),
              "Quorvane refused to delete an unsafe recording: " + c.file.filename().string());
  }
  EXPECT_TRUE(fs::exists(recordings.sixDaysOld));
  EXPECT_TRUE(fs::exists(recordings.outside));
  EXPECT_TRUE(fs::exists(recordings.foreign));

  // A recording that is already gone is no error.
  EXPECT_TRUE(retention
                  .applyRetention(recordings.folder / ownedName('7'), recordings.folder, {},
                                  Policy::deleteAfterTranscription)
                  .deleted.empty());
  // Other policies look at nothing, not even a file outside the folder.
  for (auto policy : {Policy::keep, Policy::sevenDays}) {
    // Under these policies, applyRetention returns at once, even for a file outside the folder and
    // a folder that does not exist.
    EXPECT_TRUE(
        retention.applyRetention(recordings.outside, "/nonexistent", {}, policy).deleted.empty());
  }
}

TEST(RecordingRetention, AnUnsafeOrMissingFolderFailsEveryOperation) {
  RecordingsFolder recordings;
  const fs::path linkedFolder = recordings.root / "linked";
  fs::create_directory_symlink(recordings.folder, linkedFolder);
  const RecordingRetention retention;

  // A folder reached through a symbolic link, or a regular file in place of a folder, is rejected
  // as invalidRecordingsDirectory by both operations.
  for (const auto& folder : {linkedFolder, recordings.foreign}) {
    SCOPED_TRACE(folder.string());
    const auto error =
        expectThrow<RetentionError>([&] { retention.deleteAllRecordings(folder, {}); });
    EXPECT_EQ(error.kind(), RetentionError::Case::invalidRecordingsDirectory);
    EXPECT_STREQ(error.what(), "The recordings folder is unavailable or unsafe.");
    EXPECT_THROW(retention.applyRetention(folder / ownedName('1'), folder, {},
                                          Policy::deleteAfterTranscription),
                 RetentionError);
  }
  // A missing folder surfaces as the file system's own ENOENT error rather than a RetentionError,
  // and nothing in the real folder is deleted.
  const auto missing = expectThrow<fs::filesystem_error>(
      [&] { retention.cleanup(recordings.root / "missing", {}, kNow, Policy::sevenDays); });
  EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(recordings.remaining().size(), 6u);
}

// The live file system, with chosen failures for chosen paths.
class FailingFileSystem final : public RecordingFileSystem {
 public:
  // Every call is forwarded here unless a failure is configured for that exact path.
  std::shared_ptr<RecordingFileSystem> live = RecordingFileSystem::live();
  // Keyed by exact path, so a failure fires only when retention passes the same spelling the test
  // used.
  std::map<fs::path, std::errc> propertyFailures;
  std::map<fs::path, std::errc> removalFailures;
  // Records only removals that succeeded, in call order.
  std::vector<fs::path> removed;

  RecordingFileProperties properties(const fs::path& path) override {
    if (auto failure = propertyFailures.find(path); failure != propertyFailures.end()) {
      throw fs::filesystem_error("lstat", path, std::make_error_code(failure->second));
    }
    return live->properties(path);
  }
  std::vector<std::string> entryNames(const fs::path& folder) override {
    return live->entryNames(folder);
  }
  void remove(const fs::path& path) override {
    if (auto failure = removalFailures.find(path); failure != removalFailures.end()) {
      throw fs::filesystem_error("unlink", path, std::make_error_code(failure->second));
    }
    live->remove(path);
    removed.push_back(path);
  }
};

// An ENOENT from either the property lookup or the removal counts as already gone. `sixDaysOld`
// stays on disk because the injected error fires before the live removal, yet it is not reported
// and the sweep goes on; only `atCutoff` is reported.
TEST(RecordingRetention, AFileThatVanishesDuringASweepCountsAsGone) {
  RecordingsFolder recordings;
  auto fileSystem = std::make_shared<FailingFileSystem>();
  fileSystem->propertyFailures[recordings.eightDaysOld] = std::errc::no_such_file_or_directory;
  fileSystem->removalFailures[recordings.sixDaysOld] = std::errc::no_such_file_or_directory;

  const auto result = RecordingRetention(fileSystem).deleteAllRecordings(recordings.folder, {});

  EXPECT_EQ(result.deleted, std::vector{recordings.atCutoff});
}

// Any other error aborts the sweep. Files are visited in path order, so `eightDaysOld` is already
// removed and stays removed, while `atCutoff` is never reached.
TEST(RecordingRetention, AFailureStopsTheSweepAndKeepsWhatWasAlreadyDeleted) {
  RecordingsFolder recordings;
  auto fileSystem = std::make_shared<FailingFileSystem>();
  fileSystem->removalFailures[recordings.sixDaysOld] = std::errc::permission_denied;

  const auto error = expectThrow<fs::filesystem_error>(
      [&] { RecordingRetention(fileSystem).deleteAllRecordings(recordings.folder, {}); });

  EXPECT_EQ(error.code(), std::errc::permission_denied);
  EXPECT_EQ(fileSystem->removed, std::vector{recordings.eightDaysOld});
  EXPECT_TRUE(fs::exists(recordings.atCutoff));

  fileSystem->removalFailures.clear();
  // A failed property lookup in applyRetention also propagates, and the file is kept.
  fileSystem->propertyFailures[recordings.sixDaysOld] = std::errc::permission_denied;
  EXPECT_THROW(RecordingRetention(fileSystem)
                   .applyRetention(recordings.sixDaysOld, recordings.folder, {},
                                   Policy::deleteAfterTranscription),
               fs::filesystem_error);
  EXPECT_TRUE(fs::exists(recordings.sixDaysOld));
}

TEST(RecordingRetention, TheSettingsStoreFallsBackToItsOwnPolicy) {
  RecordingsFolder recordings;
  SettingsStore store(std::make_shared<platform::InMemoryDefaults>());

  // With no policy set, the store's fallback deletes nothing in either call.
  EXPECT_TRUE(store.cleanup(recordings.folder, {}, kNow).deleted.empty());
  EXPECT_TRUE(store.applyRetention(recordings.eightDaysOld, recordings.folder).deleted.empty());

  store.setRetention(Policy::sevenDays);
  EXPECT_EQ(store.cleanup(recordings.folder, {}, kNow).deleted,
            std::vector{recordings.eightDaysOld});
  // Under the stored sevenDays policy, applyRetention deletes nothing. An explicit policy argument
  // overrides the stored one for that call only.
  EXPECT_TRUE(store.applyRetention(recordings.sixDaysOld, recordings.folder).deleted.empty());
  EXPECT_EQ(store
                .applyRetention(recordings.sixDaysOld, recordings.folder, {},
                                Policy::deleteAfterTranscription)
                .deleted,
            std::vector{recordings.sixDaysOld});
}

}  // namespace
