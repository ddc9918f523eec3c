#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/hub/HttpClient.h"
#include "platform/hub/HubError.h"

namespace platform::hub {

// One file of a repository revision, with its size when the hub gives it.
struct RepoFile {
  std::string path;
  std::optional<std::int64_t> size;
  friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

// How far a snapshot has come: bytes of the files still to fetch, and files done.
struct HubProgress {
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  std::size_t completedFiles = 0;
  std::size_t totalFiles = 0;

  double fractionCompleted() const;
  // "2/5 files, 1024/4096 bytes"
  std::string description() const;
};
using ProgressHandler = std::function<void(const HubProgress&)>;

// For tests: asked before a write of the file at the path; an error it answers fails the write
// as the file system would.
using WriteFault = std::function<std::error_code(const std::filesystem::path&)>;

struct HubOptions {
  // Where local copies live (below "models"); absent: the application's data folder.
  std::optional<std::filesystem::path> downloadBase;
  // Sent only to the endpoint's own origin.
  std::optional<std::string> token;
  std::string endpoint = "https://huggingface.co";
  // Kept for callers that ask for background transfers; every transfer here is in-process.
  bool useBackgroundSession = false;
  // For tests: asked before each write of a file (the remembered listing, each block of a
  // download's partial file).
  WriteFault writeFault{};
};

// The hub's listing, which could not be remembered for lack of space (kind noSpace): the caller
// can still tell how much room its files need.
class UnrememberedListing : public HubError {
 public:
  UnrememberedListing(std::string message, std::vector<RepoFile> files)
      : HubError(Kind::noSpace, std::move(message)), files_(std::move(files)) {}
  const std::vector<RepoFile>& files() const { return files_; }

 private:
  std::vector<RepoFile> files_;
};

// A client of a model hub: lists a repository revision's files and fetches them into
// `<download base>/models/<repository id>/<path>`. Every listed path is checked before it is
// used, files arrive through a temporary file that is renamed only when complete and of the
// listed size, and a listing is remembered so that a complete local copy serves when the hub
// cannot be reached. All calls block; they are safe from any thread.
class HubApi {
 public:
  explicit HubApi(HubOptions options = {});

  const std::filesystem::path& downloadBase() const { return downloadBase_; }
  const std::string& endpoint() const { return http_.endpoint(); }
  bool useBackgroundSession() const { return useBackgroundSession_; }

  // `<download base>/models/<repository id>`; throws HubError for an unsafe id.
  std::filesystem::path localRepoLocation(std::string_view repoId) const;

  // Every file of the revision. When the hub gives no usable listing (unreachable, an error
  // status, an unreadable answer), the listing remembered from the last successful one, if any;
  // a cancellation is never answered from memory. A listing that cannot be remembered for lack
  // of space throws UnrememberedListing.
  std::vector<RepoFile> listFiles(std::string_view repoId, std::string_view revision = "main",
                                  std::stop_token stop = {}) const;
  // The paths that match any of the whole-path globs, in listing order.
  std::vector<std::string> getFilenames(std::string_view repoId,
                                        const std::vector<std::string>& globs,
                                        std::string_view revision = "main",
                                        std::stop_token stop = {}) const;
  // The files matching any of the globs in the listing remembered from the last successful one,
  // without contacting the hub; none when no listing was remembered or it cannot be read.
  std::optional<std::vector<RepoFile>> rememberedFiles(std::string_view repoId,
                                                       const std::vector<std::string>& globs,
                                                       std::string_view revision = "main") const;

  // Makes every matching file present locally and answers the local repository folder. Files
  // already there with the listed size are kept. Without a listing from the hub, answers the
  // folder only when every remembered matching file is there; otherwise the hub's failure.
  std::filesystem::path snapshot(std::string_view repoId, const std::vector<std::string>& globs,
                                 std::string_view revision = "main",
                                 const ProgressHandler& progress = {},
                                 std::stop_token stop = {}) const;

 private:
  struct Listing {
    std::vector<RepoFile> files;
    // Set when the hub gave no listing and `files` is the remembered one.
    std::exception_ptr failure;
  };
  Listing listing(std::string_view repoId, std::string_view revision, std::stop_token stop) const;
  std::filesystem::path ensureModelsFolder() const;
  std::filesystem::path listingRecord(std::string_view repoId, std::string_view revision) const;
  void download(std::string_view repoId, std::string_view revision, const RepoFile& file,
                const std::filesystem::path& target,
                const std::function<void(std::int64_t)>& onBytes, std::stop_token stop) const;

  bool privateBase_;
  std::filesystem::path downloadBase_;
  HttpClient http_;
  bool useBackgroundSession_;
  WriteFault writeFault_;
};

// True when `path` is a regular file (not a link) of `size` bytes, when a size is given.
bool isPresent(const std::filesystem::path& path, std::optional<std::int64_t> size);

}  // namespace platform::hub
