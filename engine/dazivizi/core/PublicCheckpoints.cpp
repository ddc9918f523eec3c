#include "engine/dazivizi/core/PublicCheckpoints.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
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

std::string PublicCheckpoints::megabytes(std::int64_t bytes) {
  return fmt::format("{}", (std::max<std::int64_t>(bytes, 0) + 500'000) / 1'000'000);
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
  const auto report = [&](ModelSetupProgress::Phase phase, std::int64_t done, std::int64_t total,
                          const fs::path& folder) {
    if (options.progress) options.progress({phase, done, total, folder});
  };
  const platform::hub::HubApi hub({.downloadBase = options.downloadBase,
                                   .token = options.token,
                                   .endpoint = options.endpoint,
                                   .useBackgroundSession = options.useBackgroundSession});
  const fs::path checkpoint = hub.localRepoLocation(*repository);
  const fs::path target = checkpoint / variant;
  if (isCompleteVariant(target)) {
    Logging::debug({"Using the converted model at ", target.string()}, "");
    report(ModelSetupProgress::Phase::loading, 0, 0, checkpoint);
    return target;
  }

  Logging::debug({"Searching for the checkpoint ", *repository}, "");
  std::optional<std::vector<RepoFile>> listed;
  std::string hubFailure;
  try {
    listed = hub.listFiles(*repository, "main", stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    hubFailure = error.what();
    Logging::debug({"No listing of ", *repository, ": ", hubFailure}, "");
  }

  const auto needsNetwork = [&](const std::string& reason) {
    report(ModelSetupProgress::Phase::needsNetwork, 0, 0, checkpoint);
    unavailable(fmt::format(
        "The speech model downloads on first use and needs the network once ({}). To use it "
        "offline, put the checkpoint folder of {} (config.json, model.safetensors, "
        "tokenizer.json) at {}",
        reason, *repository, checkpoint.string()));
  };

  if (!listed) {
    if (!hasRequiredFiles(checkpoint)) needsNetwork(hubFailure);
    Logging::debug({"Using the local checkpoint at ", checkpoint.string()}, "");
  } else {
    std::vector<RepoFile> wanted;
    for (const auto& name : checkpointFiles()) {
      if (const auto* file = findFile(*listed, name)) wanted.push_back(*file);
    }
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

    // Room for what is still to fetch and for the variant (no larger than the weights).
    std::int64_t missingBytes = 0;
    for (const auto& file : wanted) {
      if (!platform::hub::isPresent(checkpoint / file.path, file.size)) {
        missingBytes += file.size.value_or(0);
      }
    }
    const std::int64_t needed = missingBytes + findFile(wanted, kWeights)->size.value_or(0);
    const fs::path writeFolder = existingAncestor(checkpoint);
    const auto free =
        options.freeBytes ? options.freeBytes(writeFolder) : fileSystemFreeBytes(writeFolder);
    if (free && static_cast<std::int64_t>(*free) < needed) {
      unavailable(fmt::format(
          "Not enough free disk space for the speech model: it needs {} MB in {}, and {} MB are "
          "free",
          megabytes(needed), writeFolder.string(), megabytes(static_cast<std::int64_t>(*free))));
    }

    std::vector<std::string> names;
    for (const auto& file : wanted) names.push_back(file.path);
    Logging::debug({"Downloading model ", *repository, "..."}, "");
    try {
      hub.snapshot(
          *repository, names, "main",
          [&](const platform::hub::HubProgress& progress) {
            report(ModelSetupProgress::Phase::downloading, progress.completedBytes,
                   progress.totalBytes, checkpoint);
          },
          stop);
    } catch (const platform::hub::HubError& failure) {
      using Kind = platform::hub::HubError::Kind;
      bool fromTheNetwork = false;
      switch (failure.kind()) {
        case Kind::unreachable:
        case Kind::httpStatus:
        case Kind::invalidResponse:
        case Kind::transfer:
          fromTheNetwork = true;
          break;
        case Kind::unsafePath:
        case Kind::insecureEndpoint:
        case Kind::localFiles:
          break;
      }
      if (fromTheNetwork) needsNetwork(failure.what());
      throw;
    }
  }

  if (stop.stop_requested()) throw platform::CancellationError();
  report(ModelSetupProgress::Phase::converting, 0, 0, checkpoint);
  Logging::debug({"Converting ", checkpoint.string(), " into ", target.string()}, "");
  std::error_code error;
  // Only a complete conversion is ever renamed into place; anything else there is a remnant.
  if (fs::exists(fs::symlink_status(target, error))) fs::remove_all(target, error);
  try {
    platform::ml::convertCheckpoint(checkpoint, target);
  } catch (const platform::ml::ConversionError& failure) {
    unavailable(
        fmt::format("The checkpoint of {} cannot be converted: {}", *repository, failure.what()));
  }
  report(ModelSetupProgress::Phase::loading, 0, 0, checkpoint);
  return target;
}

}  // namespace dazivizi
