/*
 * Fetches model repositories from the hub into a local models folder. listing asks the hub for a
 * revision's files, remembers the answer as a JSON record under models/.listings, and falls back
 * to that record when the hub cannot be reached or read. snapshot filters by globs, makes each
 * folder on the way while refusing links, and fetches what is missing through download, which
 * streams each body into a temporary file beside its target and renames it into place. Local
 * failures become HubError of kind noSpace or localFiles, and folders that are not plain folders
 * become unsafePath.
 */
#include "platform/hub/HubApi.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/Task.h"
#include "platform/hub/HubError.h"
#include "platform/hub/RepoPaths.h"

namespace platform::hub {

namespace fs = std::filesystem;

namespace {

// A listing larger than this is not a repository listing.
constexpr std::size_t kMaxListingBytes = 32 * 1024 * 1024;

// The kind comes from isLackOfSpace on the error, and the message is `what` followed by the
// error's own message.
[[noreturn]] void failLocal(const std::string& what, const std::error_code& error) {
  throw HubError(isLackOfSpace(error) ? HubError::Kind::noSpace : HubError::Kind::localFiles,
                 fmt::format("{}: {}", what, error.message()));
}

std::vector<RepoFile> readFiles(const nlohmann::json& document, std::string_view arrayKey,
                                std::string_view pathKey) {
  const json::ObjectReader root(document);
  std::vector<RepoFile> files;
  const auto& entries = root.requireArray(arrayKey);
  // Progress adds the sizes up, so their sum must be a size too.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::ObjectReader entry(entries[i], fmt::format("{}[{}]", arrayKey, i));
    RepoFile file{entry.requireString(pathKey), entry.optionalInteger("size")};
    if (file.size && *file.size < 0) {
      throw platform::JsonError(fmt::format("{}: a negative size", entry.pathOf("size")));
    }
    // Written as a subtraction so the check itself cannot overflow: with total at max minus 5, a
    // size of 6 is refused.
    if (file.size && *file.size > std::numeric_limits<std::int64_t>::max() - total) {
      throw platform::JsonError(
          fmt::format("{}: the sizes add up past the largest size", entry.pathOf("size")));
    }
    total += file.size.value_or(0);
    // Each path passes checkRepoPath before it joins the result, whether it came from the hub or
    // from a remembered record.
    checkRepoPath(file.path);
    files.push_back(std::move(file));
  }
  return files;
}

// Makes `folder` a real folder, refusing a symbolic link or a file in its place.
void ensureRealFolder(const fs::path& folder) {
  std::error_code error;
  const auto status = fs::symlink_status(folder, error);
  // symlink_status does not follow a link, so a link in the folder's place shows as a symlink and
  // is refused below.
  if (status.type() == fs::file_type::not_found) {
    fs::create_directory(folder, error);
    if (error) failLocal(fmt::format("Unable to create {}", folder.string()), error);
    return;
  }
  if (error) failLocal(fmt::format("Unable to inspect {}", folder.string()), error);
  if (status.type() != fs::file_type::directory) {
    throw HubError(
        HubError::Kind::unsafePath,
        fmt::format("Refusing to write through {}: not a plain folder", folder.string()));
  }
}

// The target of a repository path, with every folder on the way from the repository folder
// made and checked, so a planted link cannot lead a write outside it.
fs::path prepareTarget(const fs::path& repoFolder, const std::string& path) {
  fs::path current = repoFolder;
  const fs::path relative(path);
  auto part = relative.begin();
  // The last component is the file itself, so only those before it become folders; e.g.
  // "a/b/c.bin" checks repoFolder/a and repoFolder/a/b and returns repoFolder/a/b/c.bin.
  auto last = std::prev(relative.end());
  for (; part != last; ++part) {
    current /= *part;
    ensureRealFolder(current);
  }
  return current / *last;
}

// Clamps at the int64 maximum instead of overflowing, so running byte counts stay ordered even for
// huge files of unlisted size.
std::int64_t saturatingAdd(std::int64_t sum, std::int64_t bytes) {
  return bytes > std::numeric_limits<std::int64_t>::max() - sum
             ? std::numeric_limits<std::int64_t>::max()
             : sum + bytes;
}

// A file made beside its target and written through a raw descriptor; commit renames it into
// place, otherwise the destructor deletes it.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, const WriteFault& fault) : fault_(fault) {
    // A leading dot and the target's name keep the partial file hidden and in the target's folder,
    // on the same file system, so the rename replaces the target in one step.
    std::string pattern =
        (target.parent_path() / fmt::format(".{}.part-XXXXXX", target.filename().string()))
            .string();
    descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor_ < 0) {
      failLocal(fmt::format("Unable to create a file next to {}", target.string()),
                std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view data) {
    // When set, the write fault is asked before every chunk, and its error fails the write as a
    // real one would.
    if (const auto error = fault_ ? fault_(path_) : std::error_code()) {
      failLocal(fmt::format("Unable to write {}", path_.string()), error);
    }
    while (!data.empty()) {
      const ssize_t written = ::write(descriptor_, data.data(), data.size());
      if (written < 0) {
        // A write interrupted by a signal is retried; a short write leaves the rest in data for
        // the next turn.
        if (errno == EINTR) continue;
        failLocal(fmt::format("Unable to write {}", path_.string()),
                  std::error_code(errno, std::generic_category()));
      }
      data.remove_prefix(static_cast<std::size_t>(written));
      size_ += written;
    }
  }
  std::int64_t size() const { return size_; }

  // Flushes, closes and renames over `target`; the temporary name is gone afterwards.
  void commit(const fs::path& target) {
    // fsync comes before the rename so the target name never points at data not yet on disk; 0644
    // replaces the 0600 that mkostemp creates with.
    if (::fchmod(descriptor_, 0644) != 0 || ::fsync(descriptor_) != 0) {
      failLocal(fmt::format("Unable to finish {}", path_.string()),
                std::error_code(errno, std::generic_category()));
    }
    ::close(descriptor_);
    descriptor_ = -1;
    std::error_code error;
    fs::rename(path_, target, error);
    if (error) failLocal(fmt::format("Unable to move {} into place", target.string()), error);
    // Cleared so the destructor no longer removes the path, which now names the target.
    path_.clear();
    try {
      syncFolder(target.parent_path());
    } catch (const std::system_error&) {
      // The file is complete and in place; a folder that cannot be synced only weakens
      // durability across a power loss.
    }
  }

 private:
  // Held by reference, so the WriteFault passed in must outlive this object; download passes the
  // HubApi's own member.
  const WriteFault& fault_;
  fs::path path_;
  int descriptor_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace

double HubProgress::fractionCompleted() const {
  // Bytes decide whenever a byte total is known, otherwise files; e.g. no byte total with 1 of 4
  // files done gives 0.25, and nothing to do gives 1.0.
  if (totalBytes > 0) return static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
  if (totalFiles > 0) return static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
  return 1.0;
}

std::string HubProgress::description() const {
  return fmt::format("{}/{} files, {}/{} bytes", completedFiles, totalFiles, completedBytes,
                     totalBytes);
}

bool isPresent(const fs::path& path, std::optional<std::int64_t> size) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A link, a folder or anything that cannot be inspected counts as absent.
  if (error || status.type() != fs::file_type::regular) return false;
  if (!size) return true;
  const auto actual = fs::file_size(path, error);
  // With a listed size, only a file of exactly that size counts as present.
  return !error && static_cast<std::int64_t>(actual) == *size;
}

// With no download base given, the data folder is used and marked private, which
// ensureModelsFolder then enforces.
HubApi::HubApi(HubOptions options)
    : privateBase_(!options.downloadBase),
      downloadBase_(options.downloadBase ? *options.downloadBase
                                         : AppPaths::fromEnvironment().dataFolder()),
      http_(options.endpoint, options.token),
      useBackgroundSession_(options.useBackgroundSession),
      writeFault_(std::move(options.writeFault)) {}

fs::path HubApi::ensureModelsFolder() const {
  // The application's own data folder is private to the user, whoever creates it first.
  if (privateBase_) {
    try {
      ensurePrivateFolder(downloadBase_);
    } catch (const std::filesystem::filesystem_error& error) {
      failLocal(fmt::format("Unable to prepare {}", downloadBase_.string()), error.code());
    }
  }
  const fs::path models = downloadBase_ / "models";
  std::error_code error;
  fs::create_directories(models, error);
  if (error) failLocal(fmt::format("Unable to create {}", models.string()), error);
  return models;
}

fs::path HubApi::localRepoLocation(std::string_view repoId) const {
  checkRepoId(repoId);
  // The path is built without touching the disk; checkRepoId throws first for an id it rejects.
  return downloadBase_ / "models" / fs::path(std::string(repoId));
}

fs::path HubApi::listingRecord(std::string_view repoId, std::string_view revision) const {
  checkRepoId(repoId);
  checkRevision(revision);
  // Repository ids never start with ".", so this folder cannot be a repository's.
  return downloadBase_ / "models" / ".listings" / std::string(repoId) /
         (std::string(revision) + ".json");
}

HubApi::Listing HubApi::listing(std::string_view repoId, std::string_view revision,
                                std::stop_token stop) const {
  checkRepoId(repoId);
  checkRevision(revision);
  // Both the id and the revision go through encodePath before they join the URL.
  const std::string url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", endpoint(),
                                      encodePath(repoId), encodePath(revision));
  std::vector<RepoFile> files;
  try {
    std::string body;
    http_.get(
        url,
        [&](std::string_view chunk) {
          // The limit counts the body so far plus the new chunk, so a body is refused before it
          // passes 32 MiB.
          if (body.size() + chunk.size() > kMaxListingBytes) {
            throw HubError(HubError::Kind::invalidResponse,
                           fmt::format("The listing of {} is too large", repoId));
          }
          body.append(chunk);
        },
        {}, stop);
    try {
      files = readFiles(json::parse(body), "siblings", "rfilename");
    } catch (const platform::JsonError& error) {
      throw HubError(HubError::Kind::invalidResponse,
                     fmt::format("The listing of {} is not readable: {}", repoId, error.what()));
    }
  } catch (const platform::CancellationError&) {
    // Cancellation is not a hub failure, so the remembered listing is not consulted.
    throw;
  } catch (const std::exception&) {
    // Whatever kept the hub from answering (no connection, an error status, a proxy's page,
    // an unreadable or hostile listing), the listing remembered from the last good answer lets
    // a complete local copy serve; the snapshot checks that copy.
    const std::exception_ptr failure = std::current_exception();
    std::optional<std::string> remembered;
    try {
      // A record that cannot be read counts as none, and the original error is rethrown.
      remembered = readFileIfExists(listingRecord(repoId, revision));
    } catch (const std::system_error&) {
    }
    if (!remembered) throw;
    try {
      // Success returns the remembered files together with the failure, so snapshot can require a
      // complete local copy; an unreadable record rethrows the hub's error instead of its own.
      return {readFiles(json::parse(*remembered), "files", "path"), failure};
    } catch (const std::exception&) {
      std::rethrow_exception(failure);
    }
  }

  // Only path and size are kept, under the "files" and "path" keys that the fallback and
  // rememberedFiles read back.
  nlohmann::json record = {{"files", nlohmann::json::array()}};
  for (const auto& file : files) {
    nlohmann::json entry = {{"path", file.path}};
    if (file.size) entry["size"] = *file.size;
    record["files"].push_back(std::move(entry));
  }
  const fs::path recordPath = listingRecord(repoId, revision);
  try {
    ensureModelsFolder();
    std::error_code error;
    fs::create_directories(recordPath.parent_path(), error);
    if (error)
      failLocal(fmt::format("Unable to create {}", recordPath.parent_path().string()), error);
    try {
      if (const auto fault = writeFault_ ? writeFault_(recordPath) : std::error_code()) {
        throw std::system_error(fault);
      }
      writeFileAtomically(recordPath, json::serialize(record), 0600);
    } catch (const std::system_error& failure) {
      failLocal(fmt::format("Unable to remember the listing of {}", repoId), failure.code());
    }
  } catch (const HubError& failure) {
    if (failure.kind() == HubError::Kind::noSpace) {
      // A full disk still hands the fresh listing to the caller inside UnrememberedListing; any
      // other local failure propagates as it is.
      throw UnrememberedListing(failure.what(), std::move(files));
    }
    throw;
  }
  return {std::move(files), nullptr};
}

std::optional<std::vector<RepoFile>> HubApi::rememberedFiles(std::string_view repoId,
                                                             const std::vector<std::string>& globs,
                                                             std::string_view revision) const {
  std::vector<RepoFile> matching;
  try {
    const auto remembered = readFileIfExists(listingRecord(repoId, revision));
    // No record, or one that cannot be read or parsed, gives nullopt; a record whose files match
    // no glob gives an empty vector.
    if (!remembered) return std::nullopt;
    for (auto& file : readFiles(json::parse(*remembered), "files", "path")) {
      if (matchesAny(globs, file.path)) matching.push_back(std::move(file));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return matching;
}

std::vector<RepoFile> HubApi::listFiles(std::string_view repoId, std::string_view revision,
                                        std::stop_token stop) const {
  return listing(repoId, revision, stop).files;
}

std::vector<std::string> HubApi::getFilenames(std::string_view repoId,
                                              const std::vector<std::string>& globs,
                                              std::string_view revision,
                                              std::stop_token stop) const {
  std::vector<std::string> names;
  for (const auto& file : listFiles(repoId, revision, stop)) {
    if (matchesAny(globs, file.path)) names.push_back(file.path);
  }
  return names;
}

void HubApi::download(std::string_view repoId, std::string_view revision, const RepoFile& file,
                      const fs::path& target, const std::function<void(std::int64_t)>& onBytes,
                      std::stop_token stop) const {
  TemporaryFile temporary(target, writeFault_);
  const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint(), encodePath(repoId),
                                      encodePath(revision), encodePath(file.path));
  const auto refuse = [&](std::int64_t arrived) {
    return HubError(HubError::Kind::transfer,
                    fmt::format("{} arrived with {} bytes, the listing says {}", file.path, arrived,
                                *file.size));
  };
  http_.get(
      url,
      [&](std::string_view chunk) {
        // The check subtracts what is already written, so it cannot overflow; e.g. size 100 with
        // 90 written refuses a chunk of 11 and reports 101 bytes.
        const auto length = static_cast<std::int64_t>(chunk.size());
        // A body longer than its listed size ends here, before it fills the disk.
        if (file.size && length > *file.size - temporary.size()) {
          throw refuse(temporary.size() + length);
        }
        temporary.write(chunk);
        // onBytes hears of each chunk only after it is written.
        onBytes(length);
      },
      {}, stop);
  // A body shorter than the listed size is refused too, and the temporary file's destructor
  // removes the partial data.
  if (file.size && temporary.size() != *file.size) {
    throw refuse(temporary.size());
  }
  // Commit happens only after get returns, so a failed or cancelled transfer never replaces an
  // existing target.
  temporary.commit(target);
}

fs::path HubApi::snapshot(std::string_view repoId, const std::vector<std::string>& globs,
                          std::string_view revision, const ProgressHandler& progress,
                          std::stop_token stop) const {
  const fs::path repoFolder = localRepoLocation(repoId);
  Listing found = listing(repoId, revision, stop);
  std::vector<RepoFile> wanted;
  for (auto& file : found.files) {
    if (matchesAny(globs, file.path)) wanted.push_back(std::move(file));
  }

  // With the hub unavailable nothing is downloaded: every wanted file must already be present at
  // its listed size, or the hub's error is rethrown naming the first missing path; a failure that
  // is not a HubError propagates unchanged.
  if (found.failure) {
    for (const auto& file : wanted) {
      if (!isPresent(repoFolder / file.path, file.size)) {
        // The hub's own failure, with what the local copy lacks.
        try {
          std::rethrow_exception(found.failure);
        } catch (const HubError& error) {
          throw HubError(
              error.kind(),
              fmt::format("{}; the local copy of {} lacks {}", error.what(), repoId, file.path),
              error.status());
        }
      }
    }
    return repoFolder;
  }

  fs::path folder = ensureModelsFolder();
  // Each component of the repository id becomes a checked folder; e.g. "org/model" checks
  // models/org, then models/org/model.
  for (const auto& part : fs::path(std::string(repoId))) {
    folder /= part;
    ensureRealFolder(folder);
  }

  HubProgress state;
  std::vector<std::pair<const RepoFile*, fs::path>> missing;
  for (const auto& file : wanted) {
    fs::path target = prepareTarget(repoFolder, file.path);
    // Only files with a listed size can be skipped; a file of unknown size is downloaded again
    // every time.
    if (isPresent(target, file.size) && file.size) continue;
    state.totalBytes += file.size.value_or(0);
    missing.emplace_back(&file, std::move(target));
  }
  // The first report comes before any download, with totals counting the missing files only.
  state.totalFiles = missing.size();
  if (progress) progress(state);
  for (const auto& [file, target] : missing) {
    download(
        repoId, revision, *file, target,
        [&, sized = file->size.has_value()](std::int64_t bytes) {
          // A file of no listed size counts into the total as it arrives, so the progress
          // never passes its total.
          if (!sized) state.totalBytes = saturatingAdd(state.totalBytes, bytes);
          state.completedBytes = saturatingAdd(state.completedBytes, bytes);
          if (progress) progress(state);
        },
        stop);
    // completedFiles counts a file only once its commit succeeded.
    ++state.completedFiles;
    if (progress) progress(state);
  }
  // A final pass checks every wanted file at its final path, including those of unknown size just
  // downloaded.
  for (const auto& file : wanted) {
    if (!isPresent(repoFolder / file.path, file.size)) {
      throw HubError(HubError::Kind::localFiles,
                     fmt::format("{} is missing from the local copy of {}", file.path, repoId));
    }
  }
  return repoFolder;
}

}  // namespace platform::hub
