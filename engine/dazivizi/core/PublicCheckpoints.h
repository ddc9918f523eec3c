#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/HubApi.h"

namespace dazivizi {

// How far the set-up of a speech model has come, for the user: the checkpoint's download in
// bytes, its conversion, the load. The last four phases are reported once, just before the
// set-up fails for that reason: `needsNetwork` when the hub could not be reached and no local
// copy was found, `notEnoughSpace` when the disk cannot hold what is still needed, `hubFailed`
// when the hub answered with an error or an unreadable listing, `transferFailed` when a file's
// transfer was cut off or did not match its listing.
struct ModelSetupProgress {
  enum class Phase {
    downloading,
    converting,
    loading,
    needsNetwork,
    notEnoughSpace,
    hubFailed,
    transferFailed
  };
  Phase phase = Phase::loading;
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  // The folder of the variant's checkpoint, where a checkpoint folder put by hand is found.
  std::filesystem::path checkpointFolder{};
  // notEnoughSpace: the bytes still needed and those free on the checkpoint's file system.
  std::uint64_t neededBytes = 0;
  std::uint64_t freeBytes = 0;
  // hubFailed: the status the hub answered with, when it answered one.
  std::optional<long> httpStatus{};

  friend bool operator==(const ModelSetupProgress&, const ModelSetupProgress&) = default;
};
using ModelSetupProgressCallback = std::function<void(const ModelSetupProgress&)>;

// The variants made on this machine from the public checkpoints: `openai_whisper-<size>` is the
// checkpoint repository `openai/whisper-<size>`. Its files of the public format are fetched with
// the hub client into `<download base>/models/openai/whisper-<size>` and converted once, in
// float16, into the variant folder `openai_whisper-<size>` inside it. Only safetensors weights
// are taken: a pickled checkpoint would run its own code when loaded.
class PublicCheckpoints {
 public:
  // The checkpoint files taken, where the repository has them.
  static const std::vector<std::string>& checkpointFiles();
  // Those without which no variant can be made.
  static const std::vector<std::string>& requiredFiles();

  // "openai/whisper-<size>" for "openai_whisper-<size>" of a published size (tiny, base, small,
  // medium, large-v3, and the ".en" sizes below large); none for any other name.
  static std::optional<std::string> repositoryOf(std::string_view variant);

  struct Options {
    std::optional<std::filesystem::path> downloadBase{};
    std::optional<std::string> token{};
    std::string endpoint{};
    bool useBackgroundSession = false;
    ModelSetupProgressCallback progress{};
    // Bytes free for this process on the file system of `folder`; none when unknown. Absent:
    // the file system's own answer.
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)> freeBytes{};
    // Called once when another set-up of the same variant, in this process or another, holds
    // the models folder's lock and this one waits for it.
    std::function<void()> waitingForAnotherSetUp{};
    // For tests: asked before each file the set-up writes (the lock, and what the hub client
    // writes).
    platform::hub::WriteFault writeFault{};
  };

  // The variant folder of `variant`, made when needed. A complete converted variant is used
  // without the hub; a complete local checkpoint (every listed file at its listed size, or, with
  // no listing at all, the required files) is converted without fetching. Otherwise the missing
  // files are fetched after a check for the disk space of the checkpoint and the variant.
  // One set-up of a variant runs at a time across processes (a lock in the models folder); the
  // one that holds it first removes what interrupted set-ups left (partial downloads, staging
  // folders), and one that waited uses the variant the other made. A write refused for lack of
  // space fails as a disk too small for what is still needed does.
  // Throws VuvezurOrovo::modelsUnavailable with a text for the user, or CancellationError.
  static std::filesystem::path prepare(const std::string& variant, const Options& options,
                                       std::stop_token stop = {});

  // The checkpoint folder of `variant` under `downloadBase` (absent: the data folder).
  static std::filesystem::path checkpointFolder(
      const std::string& variant, const std::optional<std::filesystem::path>& downloadBase);

  // Whole megabytes (10^6 bytes), rounded: "290".
  static std::string megabytes(std::uint64_t bytes);
};

}  // namespace dazivizi
