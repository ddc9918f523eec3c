#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/settings/SettingsStore.h"
#include "platform/foundation/Clock.h"

namespace quorvane {

// What retention reads of one file, without following a symbolic link.
struct RecordingFileProperties {
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  bool isDirectory = false;
  std::optional<platform::WallTime> contentModificationDate;
};

// The file-system calls retention makes. Failures throw std::filesystem::filesystem_error
// carrying the errno value; a path that does not exist fails with
// std::errc::no_such_file_or_directory.
class RecordingFileSystem {
 public:
  virtual ~RecordingFileSystem() = default;
  virtual RecordingFileProperties properties(const std::filesystem::path& path) = 0;
  // The names of the folder's immediate entries, hidden ones included, in no particular order.
  virtual std::vector<std::string> entryNames(const std::filesystem::path& folder) = 0;
  // Unlinks one file; never removes a folder.
  virtual void remove(const std::filesystem::path& path) = 0;

  // POSIX lstat, opendir and unlink.
  static std::shared_ptr<RecordingFileSystem> live();
};

// Deletes the application's own recordings, and nothing else: only regular files (never a
// symbolic link) directly in a real recordings folder, carrying a name of the recorder's form and
// not protected by the caller. Synchronous; throws SettingsStore::RetentionError or
// std::filesystem::filesystem_error.
class RecordingRetention {
 public:
  using Policy = SettingsStore::RetentionPolicy;
  using CleanupResult = SettingsStore::CleanupResult;
  using Paths = std::set<std::filesystem::path>;

  // Seven days, in seconds.
  static constexpr std::chrono::seconds sevenDays{604800};

  explicit RecordingRetention(
      std::shared_ptr<RecordingFileSystem> fileSystem = RecordingFileSystem::live());

  // Whether the whole `name` is a recording name of the recorder's form (UTC stop time with
  // fractional seconds and dashes for colons, a dash, a UUID, ".wav"), ignoring letter case.
  static bool isOwnedRecordingName(std::string_view name);

  // `path` with "." and ".." resolved and no trailing separator.
  static std::filesystem::path standardized(const std::filesystem::path& path);

  // Under deleteAfterTranscription, deletes `file` (refusing with unsafeRecording one that is
  // protected, outside the folder, foreign, not a regular file or a symbolic link); under any other
  // policy touches nothing. A file that is already gone gives an empty result.
  CleanupResult applyRetention(const std::filesystem::path& file,
                               const std::filesystem::path& recordingsDirectory,
                               const Paths& protectedFileURLs, Policy policy) const;
  // Under sevenDays, deletes recordings last modified strictly before now − seven days.
  CleanupResult cleanup(const std::filesystem::path& recordingsDirectory,
                        const Paths& protectedFileURLs, platform::WallTime now,
                        Policy policy) const;
  CleanupResult deleteAllRecordings(const std::filesystem::path& recordingsDirectory,
                                    const Paths& protectedFileURLs) const;

 private:
  using Predicate = std::function<bool(const RecordingFileProperties&)>;
  CleanupResult deleteEligible(const std::filesystem::path& recordingsDirectory,
                               const Paths& protectedFileURLs, const Predicate& predicate) const;
  void validateDirectory(const std::filesystem::path& recordingsDirectory) const;
  static Paths normalized(const Paths& paths);

  std::shared_ptr<RecordingFileSystem> fileSystem_;
};

}  // namespace quorvane
