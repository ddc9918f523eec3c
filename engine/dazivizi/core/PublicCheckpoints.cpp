#include "engine/dazivizi/core/PublicCheckpoints.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Task.h"
#include "platform/hub/HubApi.h"
#include "platform/hub/HubError.h"
#include "platform/ml/convert/CheckpointConverter.h"

namespace dazivizi {

namespace fs = std::filesystem;
using platform::hub::RepoFile;

namespace {

constexpr std::string_view kVariantPrefix = "openai_whisper-";
constexpr std::string_view kRepositoryPrefix = "openai/whisper-";
constexpr std::array<std::string_view, 9> kPublishedSizes = {
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v3"};
constexpr std::string_view kWeights = "model.safetensors";
constexpr std::string_view kPickledWeights = "pytorch_model.bin";
// Files of a converted variant; a conversion is renamed into place only once complete, so
// these mark one.
constexpr std::array<std::string_view, 4> kVariantFiles = {
    "MelSpectrogram.mlmodelc/model.json", "AudioEncoder.mlmodelc/model.json",
    "TextDecoder.mlmodelc/model.json", "tokenizer.json"};

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

bool isCompleteVariant(const fs::path& folder) {
  return std::ranges::all_of(kVariantFiles,
                             [&](std::string_view file) { return isRegularFile(folder / file); });
}

bool hasRequiredFiles(const fs::path& checkpoint) {
  return std::ranges::all_of(PublicCheckpoints::requiredFiles(), [&](const std::string& file) {
    return isRegularFile(checkpoint / file);
  });
}

const RepoFile* findFile(const std::vector<RepoFile>& files, std::string_view path) {
  const auto found = std::ranges::find(files, path, &RepoFile::path);
  return found == files.end() ? nullptr : &*found;
}

std::optional<std::uintmax_t> fileSystemFreeBytes(const fs::path& folder) {
  std::error_code error;
  const auto space = fs::space(folder, error);
  if (error) return std::nullopt;
  return space.available;
}

// The nearest folder on the way to `path` that exists: where the bytes will be written.
fs::path existingAncestor(fs::path path) {
  std::error_code error;
  while (!path.empty() && !fs::exists(path, error) && path.has_parent_path() &&
         path.parent_path() != path) {
    path = path.parent_path();
  }
  return path;
}

[[noreturn]] void unavailable(std::string text) {
  throw VuvezurOrovo::modelsUnavailable(std::move(text));
}

using platform::hub::WriteFault;

// An exclusive lock on a file in the models folder, held by one set-up of a variant at a time.
// The lock goes with the process, so a killed set-up never leaves it held. A lock file that
// cannot be made for lack of space throws std::system_error.
class SetUpLock {
 public:
  SetUpLock(const fs::path& file, const std::function<void()>& waiting, const WriteFault& fault,
            std::stop_token stop) {
    std::error_code refused = fault ? fault(file) : std::error_code();
    if (!refused) {
      descriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (descriptor_ < 0) refused = std::error_code(errno, std::generic_category());
    }
    if (refused) {
      if (platform::hub::isLackOfSpace(refused)) throw std::system_error(refused, file.string());
      unavailable(fmt::format("The speech model cannot be set up: {} cannot be opened ({})",
                              file.string(), refused.message()));
    }
    bool told = false;
    std::mutex mutex;
    std::condition_variable_any never;
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(descriptor_);
        unavailable(fmt::format("The speech model cannot be set up: {} cannot be locked ({})",
                                file.string(), std::strerror(error)));
      }
      if (!told) {
        told = true;
        Logging::debug({"Waiting for another set-up of the speech model (", file.string(), ")"},
                       "");
        if (waiting) waiting();
      }
      // Polled: flock has no wait that a stop request could end.
      std::unique_lock hold(mutex);
      never.wait_for(hold, stop, std::chrono::milliseconds(50), [] { return false; });
      if (stop.stop_requested()) {
        ::close(descriptor_);
        throw platform::CancellationError();
      }
    }
  }
  ~SetUpLock() { ::close(descriptor_); }
  SetUpLock(const SetUpLock&) = delete;
  SetUpLock& operator=(const SetUpLock&) = delete;

 private:
  int descriptor_ = -1;
};

// ".<file>.part-XXXXXX": the hub client's partial download of one of the checkpoint's files.
bool isPartialDownload(std::string_view name) {
  constexpr std::string_view kPart = ".part-";
  constexpr std::size_t kSuffix = 6;
  if (!name.starts_with('.') || name.size() < 1 + kPart.size() + kSuffix) return false;
  const auto suffix = name.substr(name.size() - kSuffix);
  if (!std::ranges::all_of(suffix,
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  const auto rest = name.substr(0, name.size() - kSuffix);
  if (!rest.ends_with(kPart)) return false;
  const auto file = rest.substr(1, rest.size() - 1 - kPart.size());
  return std::ranges::find(PublicCheckpoints::checkpointFiles(), file) !=
         PublicCheckpoints::checkpointFiles().end();
}

// "<variant>.converting-xxxxxxxx": the converter's staging folder.
bool isStagingFolder(std::string_view name, std::string_view variant) {
  constexpr std::string_view kConverting = ".converting-";
  constexpr std::size_t kSuffix = 8;
  if (name.size() != variant.size() + kConverting.size() + kSuffix) return false;
  if (!name.starts_with(variant) || name.substr(variant.size(), kConverting.size()) != kConverting)
    return false;
  return std::ranges::all_of(name.substr(name.size() - kSuffix), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// What set-ups killed before they finished left in the checkpoint folder, by the names only we
// give. Called with the set-up lock held, so no running set-up owns any of it.
void removeRemnants(const fs::path& checkpoint, const std::string& variant) {
  std::error_code error;
  fs::directory_iterator entries(checkpoint, error);
  if (error) return;
  std::vector<fs::path> remnants;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto type = entry.symlink_status(error).type();
    if ((type == fs::file_type::regular && isPartialDownload(name)) ||
        (type == fs::file_type::directory && isStagingFolder(name, variant))) {
      remnants.push_back(entry.path());
    }
  }
  for (const auto& remnant : remnants) {
    Logging::debug({"Removing ", remnant.string(), ", left by an interrupted set-up"}, "");
    fs::remove_all(remnant, error);
    if (error) {
      Logging::error({"Unable to remove ", remnant.string(), ": ", error.message()}, "");
    }
  }
}

}  // namespace

const std::vector<std::string>& PublicCheckpoints::checkpointFiles() {
  static const std::vector<std::string> files = {
      "config.json",    "model.safetensors",     "generation_config.json",
      "tokenizer.json", "tokenizer_config.json", "preprocessor_config.json"};
  return files;
}

const std::vector<std::string>& PublicCheckpoints::requiredFiles() {
  static const std::vector<std::string> files = {"config.json", "model.safetensors",
                                                 "tokenizer.json"};
  return files;
}

std::optional<std::string> PublicCheckpoints::repositoryOf(std::string_view variant) {
  if (!variant.starts_with(kVariantPrefix)) return std::nullopt;
  const auto size = variant.substr(kVariantPrefix.size());
  if (std::ranges::find(kPublishedSizes, size) == kPublishedSizes.end()) return std::nullopt;
  return std::string(kRepositoryPrefix) + std::string(size);
}

std::string PublicCheckpoints::megabytes(std::uint64_t bytes) {
  // Rounded without adding first, so the largest sizes cannot wrap.
  return fmt::format("{}", bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0));
}

fs::path PublicCheckpoints::checkpointFolder(const std::string& variant,
                                             const std::optional<fs::path>& downloadBase) {
  const auto repository = repositoryOf(variant);
  if (!repository) unavailable(variant + " has no public checkpoint");
  return platform::hub::HubApi({.downloadBase = downloadBase, .token = std::nullopt})
      .localRepoLocation(*repository);
}

fs::path PublicCheckpoints::prepare(const std::string& variant, const Options& options,
                                    std::stop_token stop) {
  const auto repository = repositoryOf(variant);
  if (!repository) {
    unavailable(fmt::format(
        "{} is not offered on Linux: the models here are made from the public checkpoints "
        "openai_whisper-tiny, -base, -small, -medium and -large-v3 (and the .en sizes)",
        variant));
  }
  const auto report = [&](ModelSetupProgress step) {
    if (options.progress) options.progress(step);
  };
  const platform::hub::HubApi hub({.downloadBase = options.downloadBase,
                                   .token = options.token,
                                   .endpoint = options.endpoint,
                                   .useBackgroundSession = options.useBackgroundSession,
                                   .writeFault = options.writeFault});
  const fs::path checkpoint = hub.localRepoLocation(*repository);
  const fs::path target = checkpoint / variant;
  using Phase = ModelSetupProgress::Phase;
  const auto useVariant = [&] {
    Logging::debug({"Using the converted model at ", target.string()}, "");
    report({.phase = Phase::loading, .checkpointFolder = checkpoint});
    return target;
  };
  if (isCompleteVariant(target)) return useVariant();

  // The listing comes before anything is written, so that a disk too full to write on can be
  // told with the room the set-up needs.
  Logging::debug({"Searching for the checkpoint ", *repository}, "");
  std::optional<std::vector<RepoFile>> listed;
  std::exception_ptr hubFailure;
  std::exception_ptr notRemembered;
  try {
    listed = hub.listFiles(*repository, "main", stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const platform::hub::UnrememberedListing& error) {
    listed = error.files();
    notRemembered = std::current_exception();
    Logging::debug({"The listing of ", *repository, " cannot be remembered: ", error.what()}, "");
  } catch (const std::exception& error) {
    hubFailure = std::current_exception();
    Logging::debug({"No listing of ", *repository, ": ", error.what()}, "");
  }
  std::vector<RepoFile> wanted;
  if (listed) {
    for (const auto& name : checkpointFiles()) {
      if (const auto* file = findFile(*listed, name)) wanted.push_back(*file);
    }
  }

  const std::string offline = fmt::format(
      "To use it offline, put the checkpoint folder of {} (config.json, model.safetensors, "
      "tokenizer.json) at {}",
      *repository, checkpoint.string());
  // A hub failure told as what it was: no connection, an error from the hub, a transfer cut
  // off. Failures of this machine's files pass on as they are.
  const auto failFromHub = [&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::hub::HubError& error) {
      using Kind = platform::hub::HubError::Kind;
      switch (error.kind()) {
        case Kind::unreachable:
          report({.phase = Phase::needsNetwork, .checkpointFolder = checkpoint});
          unavailable(fmt::format(
              "The speech model downloads on first use and needs the network once ({}). {}",
              error.what(), offline));
        case Kind::httpStatus:
        case Kind::invalidResponse:
          report({.phase = Phase::hubFailed,
                  .checkpointFolder = checkpoint,
                  .httpStatus = error.status()});
          unavailable(fmt::format("The model hub gave no usable answer for {} ({}). {}",
                                  *repository, error.what(), offline));
        case Kind::transfer:
          report({.phase = Phase::transferFailed, .checkpointFolder = checkpoint});
          unavailable(
              fmt::format("The download of {} was cut off ({})", *repository, error.what()));
        case Kind::unsafePath:
        case Kind::insecureEndpoint:
        case Kind::localFiles:
        case Kind::noSpace:
          throw;
      }
      throw;
    }
  };

  // Room for what is still to fetch and for the variant (no larger than the weights); offline,
  // for the variant made from the local weights. None when neither is known. The listed sizes
  // add up within the signed range, so with the weights once more the sum fits an unsigned
  // 64-bit size.
  const auto stillNeeded = [&]() -> std::optional<std::uint64_t> {
    if (listed) {
      std::uint64_t missingBytes = 0;
      for (const auto& file : wanted) {
        if (!platform::hub::isPresent(checkpoint / file.path, file.size)) {
          missingBytes += static_cast<std::uint64_t>(file.size.value_or(0));
        }
      }
      const auto* weights = findFile(wanted, kWeights);
      return missingBytes + static_cast<std::uint64_t>(weights ? weights->size.value_or(0) : 0);
    }
    std::error_code error;
    const auto weights = fs::file_size(checkpoint / kWeights, error);
    if (error) return std::nullopt;
    return weights;
  };
  const auto freeBytes = [&] {
    const fs::path writeFolder = existingAncestor(checkpoint);
    return options.freeBytes ? options.freeBytes(writeFolder) : fileSystemFreeBytes(writeFolder);
  };
  const auto failForSpace = [&](std::uint64_t needed, std::uintmax_t free) {
    report({.phase = Phase::notEnoughSpace,
            .checkpointFolder = checkpoint,
            .neededBytes = needed,
            .freeBytes = static_cast<std::uint64_t>(free)});
    unavailable(fmt::format(
        "Not enough free disk space for the speech model: it needs {} MB in {}, and {} MB are "
        "free",
        megabytes(needed), existingAncestor(checkpoint).string(), megabytes(free)));
  };
  const auto failIfShortOf = [&](std::uint64_t needed) {
    const auto free = freeBytes();
    if (free && static_cast<std::uint64_t>(*free) < needed) failForSpace(needed, *free);
  };
  // A write the disk refused for lack of space; with nothing known of the room needed, the
  // hub's failure (the network is needed first).
  const auto failForRefusedWrite = [&](std::exception_ptr refusal) {
    if (const auto needed = stillNeeded()) failForSpace(*needed, freeBytes().value_or(0));
    std::rethrow_exception(hubFailure ? hubFailure : refusal);
  };
  if (notRemembered) failForRefusedWrite(notRemembered);

  // One set-up of this variant at a time; one that waited finds the other's variant.
  const fs::path models = checkpoint.parent_path().parent_path();
  try {
    // The application's own data folder is private to the user, whoever creates it first.
    if (!options.downloadBase) platform::ensurePrivateFolder(hub.downloadBase());
    fs::create_directories(models);
  } catch (const fs::filesystem_error& error) {
    if (platform::hub::isLackOfSpace(error.code())) failForRefusedWrite(std::current_exception());
    unavailable(fmt::format("The speech model cannot be set up: {}", error.what()));
  }
  std::optional<SetUpLock> lock;
  try {
    lock.emplace(models / fmt::format(".{}.setup-lock", variant), options.waitingForAnotherSetUp,
                 options.writeFault, stop);
  } catch (const std::system_error&) {
    failForRefusedWrite(std::current_exception());
  }
  if (isCompleteVariant(target)) return useVariant();
  removeRemnants(checkpoint, variant);

  if (!listed) {
    if (!hasRequiredFiles(checkpoint)) failFromHub(hubFailure);
    Logging::debug({"Using the local checkpoint at ", checkpoint.string()}, "");
    if (const auto needed = stillNeeded()) failIfShortOf(*needed);
  } else {
    if (findFile(wanted, kWeights) == nullptr) {
      if (findFile(*listed, kPickledWeights) != nullptr) {
        unavailable(fmt::format(
            "{} publishes its weights only as {}, a pickled file that could run code when "
            "loaded; only {} is taken",
            *repository, kPickledWeights, kWeights));
      }
      unavailable(fmt::format("{} has no {}", *repository, kWeights));
    }
    for (const auto& name : requiredFiles()) {
      if (findFile(wanted, name) == nullptr) {
        unavailable(fmt::format("{} has no {}", *repository, name));
      }
    }
    failIfShortOf(*stillNeeded());
    std::vector<std::string> names;
    for (const auto& file : wanted) names.push_back(file.path);
    Logging::debug({"Downloading model ", *repository, "..."}, "");
    try {
      hub.snapshot(
          *repository, names, "main",
          [&](const platform::hub::HubProgress& progress) {
            report({.phase = Phase::downloading,
                    .completedBytes = progress.completedBytes,
                    .totalBytes = progress.totalBytes,
                    .checkpointFolder = checkpoint});
          },
          stop);
    } catch (const platform::hub::HubError& error) {
      if (error.kind() == platform::hub::HubError::Kind::noSpace) {
        failForRefusedWrite(std::current_exception());
      }
      failFromHub(std::current_exception());
    }
  }

  if (stop.stop_requested()) throw platform::CancellationError();
  report({.phase = Phase::converting, .checkpointFolder = checkpoint});
  Logging::debug({"Converting ", checkpoint.string(), " into ", target.string()}, "");
  std::error_code error;
  // Only a complete conversion is ever renamed into place; anything else there is a remnant.
  if (fs::exists(fs::symlink_status(target, error))) fs::remove_all(target, error);
  try {
    platform::ml::convertCheckpoint(checkpoint, target);
  } catch (const platform::ml::ConversionError& failure) {
    // The converter's writes tell no cause; a disk left without room for the variant is it.
    if (const auto needed = stillNeeded()) failIfShortOf(*needed);
    unavailable(
        fmt::format("The checkpoint of {} cannot be converted: {}", *repository, failure.what()));
  }
  report({.phase = Phase::loading, .checkpointFolder = checkpoint});
  return target;
}

}  // namespace dazivizi
