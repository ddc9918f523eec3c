/*
 * Deletes the recorder's own WAV files from a recordings folder through a RecordingFileSystem,
 * checking every path before it deletes anything. Each operation first confirms the folder is a
 * real directory and not a symbolic link. It standardizes paths so that protected-set lookups and
 * parent checks compare like with like, and matches names against one ICU pattern. Each candidate
 * is lstat'ed just before it is unlinked, and a file that vanished in between counts as not
 * deleted rather than as an error. The SettingsStore methods at the end resolve their defaults and
 * run these operations on the live file system.
 */
#include "modules/settings/RecordingRetention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace quorvane {

namespace {

namespace fs = std::filesystem;

// Wraps an errno value in the generic category, so callers can compare the code against std::errc
// values.
[[noreturn]] void throwErrno(const char* operation, const fs::path& path, int error) {
  throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

// Matches ENOENT only; callers rethrow any other failure, such as a permission error.
bool isGone(const fs::filesystem_error& error) {
  return error.code() == std::errc::no_such_file_or_directory;
}

class LiveRecordingFileSystem final : public RecordingFileSystem {
 public:
  RecordingFileProperties properties(const fs::path& path) override {
    struct stat status {};
    // lstat, so a symbolic link reports itself rather than its target.
    if (::lstat(path.c_str(), &status) != 0) throwErrno("lstat", path, errno);
    RecordingFileProperties properties;
    properties.isRegularFile = S_ISREG(status.st_mode);
    properties.isSymbolicLink = S_ISLNK(status.st_mode);
    properties.isDirectory = S_ISDIR(status.st_mode);
    // Seconds and nanoseconds are summed and converted to WallTime's duration; for example, 10 s
    // and 500000000 ns give a time point 10.5 s after the epoch.
    properties.contentModificationDate =
        platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    return properties;
  }

  std::vector<std::string> entryNames(const fs::path& folder) override {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) throwErrno("opendir", folder, errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end of the folder and on an error; clearing errno first
      // is what tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(directory.get());
      if (entry == nullptr) {
        if (errno != 0) throwErrno("readdir", folder, errno);
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }

  void remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) throwErrno("unlink", path, errno);
  }
};

// One matcher per thread, compiled on first use and reset for every name, with the name it
// reads kept beside it (a matcher refers to its input): a matcher is not shareable between
// threads, and compiling one per name would dominate a sweep.
struct OwnedNameMatcher {
  icu::UnicodeString input;
  std::unique_ptr<icu::RegexMatcher> matcher;

  OwnedNameMatcher() {
    UErrorCode status = U_ZERO_ERROR;
    // The pattern is anchored with \A and \z, so find() succeeds only when it covers the whole
    // name; case-insensitive matching also admits an upper- or lower-case T, Z or extension.
    matcher = std::make_unique<icu::RegexMatcher>(
        icu::UnicodeString::fromUTF8(
            R"(\A\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d+Z-[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4})"
            R"(-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\.wav\z)"),
        UREGEX_CASE_INSENSITIVE, status);
    // A compile failure ends the process, so matches() never runs with an unusable matcher.
    if (U_FAILURE(status)) std::abort();
  }

  bool matches(std::string_view name) {
    // The matcher keeps referring to `input` until the next reset, which is why the converted name
    // is stored in the struct and not in a temporary.
    input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    matcher->reset(input);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(status);
    // An ICU error during the search counts as no match.
    return U_SUCCESS(status) && found;
  }
};

}  // namespace

std::shared_ptr<RecordingFileSystem> RecordingFileSystem::live() {
  return std::make_shared<LiveRecordingFileSystem>();
}

RecordingRetention::RecordingRetention(std::shared_ptr<RecordingFileSystem> fileSystem)
    : fileSystem_(std::move(fileSystem)) {}

bool RecordingRetention::isOwnedRecordingName(std::string_view name) {
  // thread_local: each thread compiles its own matcher once, on its first call, and reuses it
  // afterwards.
  thread_local OwnedNameMatcher matcher;
  return matcher.matches(name);
}

fs::path RecordingRetention::standardized(const fs::path& path) {
  // lexically_normal resolves . and .. without touching the disk. A result ending in a separator,
  // such as "a/b/", has an empty filename, so taking its parent gives "a/b". A root such as "/"
  // has no relative path and is kept.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

RecordingRetention::Paths RecordingRetention::normalized(const Paths& paths) {
  Paths result;
  for (const auto& path : paths) result.insert(standardized(path));
  return result;
}

void RecordingRetention::validateDirectory(const fs::path& recordingsDirectory) const {
  const auto properties = fileSystem_->properties(recordingsDirectory);
  if (!properties.isDirectory || properties.isSymbolicLink) {
    throw SettingsStore::RetentionError::invalidRecordingsDirectory();
  }
}

RecordingRetention::CleanupResult RecordingRetention::applyRetention(
    const fs::path& file, const fs::path& recordingsDirectory, const Paths& protectedFileURLs,
    Policy policy) const {
  // Any other policy returns an empty result before the folder is even validated.
  if (policy != Policy::deleteAfterTranscription) return {};
  const Paths protectedFiles = normalized(protectedFileURLs);
  const fs::path target = standardized(file);
  // The folder is validated before the file checks, so a bad folder reports
  // invalidRecordingsDirectory even when the file is also unsafe.
  validateDirectory(recordingsDirectory);
  // The file must sit directly in the folder: one in a subfolder has a different parent and is
  // refused, as is a name not of the recorder's form.
  if (protectedFiles.contains(target) ||
      target.parent_path() != standardized(recordingsDirectory) ||
      !isOwnedRecordingName(target.filename().string())) {
    throw SettingsStore::RetentionError::unsafeRecording(file);
  }
  // Only a missing file is forgiven: lstat or unlink failing with ENOENT gives an empty result,
  // and other file-system errors propagate.
  try {
    const auto properties = fileSystem_->properties(target);
    if (!properties.isRegularFile || properties.isSymbolicLink) {
      throw SettingsStore::RetentionError::unsafeRecording(file);
    }
    fileSystem_->remove(target);
  } catch (const fs::filesystem_error& error) {
    if (isGone(error)) return {};
    throw;
  }
  return CleanupResult{{target}};
}

RecordingRetention::CleanupResult RecordingRetention::cleanup(const fs::path& recordingsDirectory,
                                                              const Paths& protectedFileURLs,
                                                              platform::WallTime now,
                                                              Policy policy) const {
  if (policy != Policy::sevenDays) return {};
  // The cutoff is now minus 604800 s. A file modified exactly at the cutoff is kept, and one
  // without a modification date is never deleted.
  const platform::WallTime cutoff = now - sevenDays;
  return deleteEligible(
      recordingsDirectory, protectedFileURLs, [cutoff](const RecordingFileProperties& properties) {
        return properties.contentModificationDate && *properties.contentModificationDate < cutoff;
      });
}

RecordingRetention::CleanupResult RecordingRetention::deleteAllRecordings(
    const fs::path& recordingsDirectory, const Paths& protectedFileURLs) const {
  // Every eligible recording is deleted regardless of age, and no policy is consulted.
  return deleteEligible(recordingsDirectory, protectedFileURLs,
                        [](const RecordingFileProperties&) { return true; });
}

RecordingRetention::CleanupResult RecordingRetention::deleteEligible(
    const fs::path& recordingsDirectory, const Paths& protectedFileURLs,
    const Predicate& predicate) const {
  validateDirectory(recordingsDirectory);
  const Paths protectedFiles = normalized(protectedFileURLs);
  // Entries are built on the standardized folder so that they compare equal to the standardized
  // protected paths.
  const fs::path folder = standardized(recordingsDirectory);
  std::vector<fs::path> entries;
  for (const auto& name : fileSystem_->entryNames(recordingsDirectory)) {
    entries.push_back(folder / name);
  }
  // Sorting makes the deletions, and the deleted list, follow path order rather than the
  // directory's own order.
  std::sort(entries.begin(), entries.end());

  CleanupResult result;
  for (const auto& entry : entries) {
    // The protection and name checks need no disk access and run before lstat.
    if (protectedFiles.contains(entry)) continue;
    if (!isOwnedRecordingName(entry.filename().string())) continue;
    // A recording that vanished since the listing (another sweep, the user) is already gone.
    try {
      const auto properties = fileSystem_->properties(entry);
      // A symbolic link, a folder or any other non-regular entry is skipped silently here, where
      // applyRetention would refuse it.
      if (!properties.isRegularFile || properties.isSymbolicLink || !predicate(properties)) {
        continue;
      }
      fileSystem_->remove(entry);
    } catch (const fs::filesystem_error& error) {
      // Any other error aborts the sweep; files already removed stay removed but are not returned.
      if (isGone(error)) continue;
      throw;
    }
    result.deleted.push_back(entry);
  }
  return result;
}

// The settings store's retention operations, on the live file system.

bool SettingsStore::isOwnedRecordingName(std::string_view name) {
  return RecordingRetention::isOwnedRecordingName(name);
}

SettingsStore::CleanupResult SettingsStore::applyRetention(
    const std::filesystem::path& file, const std::filesystem::path& recordingsDirectory,
    const std::set<std::filesystem::path>& protectedFileURLs,
    std::optional<RetentionPolicy> policy) const {
  // An absent policy falls back to the stored retention setting.
  return RecordingRetention().applyRetention(file, recordingsDirectory, protectedFileURLs,
                                             policy.value_or(retention()));
}

SettingsStore::CleanupResult SettingsStore::cleanup(
    const std::filesystem::path& recordingsDirectory,
    const std::set<std::filesystem::path>& protectedFileURLs, std::optional<platform::WallTime> now,
    std::optional<RetentionPolicy> policy) const {
  const RetentionPolicy resolved = policy.value_or(retention());
  // Checked here as well, so any other policy returns before the clock is read or the folder is
  // touched.
  if (resolved != RetentionPolicy::sevenDays) return {};
  return RecordingRetention().cleanup(recordingsDirectory, protectedFileURLs,
                                      now.value_or(std::chrono::system_clock::now()), resolved);
}

SettingsStore::CleanupResult SettingsStore::deleteAllRecordings(
    const std::filesystem::path& recordingsDirectory,
    const std::set<std::filesystem::path>& protectedFileURLs) const {
  return RecordingRetention().deleteAllRecordings(recordingsDirectory, protectedFileURLs);
}

}  // namespace quorvane
