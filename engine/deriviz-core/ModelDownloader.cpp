/*
 * Locates compiled models of one hub repository and fetches them when needed, building a fresh hub
 * client from the stored settings on every call. ModelInfo turns a name, version and variant into
 * a folder path and a download glob. resolveModel tries an explicit or configured model folder
 * first, then the local copy through downloadModel in offline mode, and then a real download.
 * resolveRepo does the same for whole pattern sets, trusting the local copy only when
 * patternsExistLocally finds every remembered file with its recorded size. Failures surface as
 * ModelDownloaderError or as errors thrown by the hub client.
 */
#include "engine/deriviz-core/ModelDownloader.h"

#include <fmt/format.h>

#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/MLModelExtensions.h"
#include "engine/deriviz-core/ModelUtilities.h"
#include "platform/hub/HubError.h"
#include "platform/hub/RepoPaths.h"

namespace deriviz {

namespace fs = std::filesystem;

namespace {

// True only when the folder opens as a directory and yields at least one entry. A missing path, a
// plain file and an empty directory all give false, because the error code absorbs the open
// failure instead of throwing.
bool holdsAnything(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  return !error && entries != fs::directory_iterator();
}

}  // namespace

std::string ModelInfo::downloadPattern() const {
  return fmt::format("{}/{}/{}/*", name, version.value_or("*"), variant.value_or("*"));
}

std::string ModelInfo::description() const {
  // Unlike downloadPattern, absent parts are dropped rather than replaced, so "m" with only
  // variant "v" gives "m/v".
  std::string text = name;
  if (version) text += "/" + *version;
  if (variant) text += "/" + *variant;
  return text;
}

std::string ModelInfo::debugDescription() const {
  return fmt::format("ModelInfo(name: {}, version: {}, variant: {}, computeUnit: {})", name,
                     version.value_or("nil"), variant.value_or("nil"),
                     deriviz::description(computeUnits));
}

// Walks upward one component at a time and stops once a single component remains, so a bare
// relative "m" is never matched. Example: "/a/models/m/v1/x" with name "m" strips x and v1, finds
// "m" and answers "/a/models".
std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& url) const {
  fs::path current = url;
  while (std::distance(current.begin(), current.end()) > 1) {
    if (current.filename() == name) return current.parent_path();
    current = current.parent_path();
  }
  return std::nullopt;
}

fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
  fs::path url = baseURL / name;
  if (version) url /= *version;
  if (variant) url /= *variant;
  return url;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// In this form downloadBase and modelFolder stay unset, so only per-call arguments can supply
// them.
ModelDownloader::ModelDownloader(std::string repoName, std::optional<std::string> modelToken,
                                 std::string endpoint, std::string revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, std::move(repoName), std::move(modelToken),
                                          std::nullopt, useBackgroundSession, std::move(endpoint),
                                          std::move(revision)}) {}

std::optional<fs::path> ModelDownloader::effectiveDownloadBase(
    const std::optional<fs::path>& downloadBase) const {
  // A per-call base wins over the configured one; with neither, the hub client is built with no
  // base.
  if (downloadBase) return downloadBase;
  if (config_.downloadBase) return fs::path(*config_.downloadBase);
  return std::nullopt;
}

platform::hub::HubApi ModelDownloader::client(const std::optional<fs::path>& downloadBase) const {
  // A new client per call keeps config_ as the downloader's only state.
  return platform::hub::HubApi(platform::hub::HubOptions{effectiveDownloadBase(downloadBase),
                                                         config_.modelToken, config_.endpoint,
                                                         config_.useBackgroundSession});
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo,
                                        const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> useOfflineMode, std::stop_token stop) {
  const std::string pattern = modelInfo.downloadPattern();
  const auto hub = client(downloadBase);
  const bool offline = useOfflineMode.value_or(false);
  // Filled only in offline mode. The second offline branch dereferences it and relies on the first
  // branch having thrown when the listing is absent or empty.
  std::optional<std::vector<platform::hub::RepoFile>> remembered;
  if (offline) {
    Logging::debug({"[ModelDownloader] Searching for models matching \"", pattern, "\" in ",
                    config_.modelRepo},
                   "");
    remembered = hub.rememberedFiles(config_.modelRepo, {pattern}, config_.revision);
    if (!remembered || remembered->empty()) {
      throw ModelDownloaderError::modelUnavailable(
          fmt::format("No models found matching \"{}\" in {}", pattern, config_.modelRepo));
    }
  }
  Logging::debug({"[ModelDownloader] Downloading model ", pattern,
                  " with offline mode: ", offline ? "true" : "false"},
                 "");
  if (offline) {
    // Offline, the local copy serves only when it is complete.
    const fs::path folder = hub.localRepoLocation(config_.modelRepo);
    for (const auto& file : *remembered) {
      // Each remembered file must exist with its recorded size, and the first gap aborts, so a
      // partially fetched copy is never returned.
      if (!platform::hub::isPresent(folder / file.path, file.size)) {
        throw platform::hub::HubError(
            platform::hub::HubError::Kind::unreachable,
            fmt::format("The local copy of {} lacks {}", config_.modelRepo, file.path));
      }
    }
    return folder;
  }
  // Online, the snapshot fetches whatever matches the pattern, with an empty progress callback.
  return hub.snapshot(config_.modelRepo, {pattern}, config_.revision, {}, stop);
}

fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& downloadBase) const {
  return client(downloadBase).localRepoLocation(config_.modelRepo);
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool download,
                                       const ModelStateCallback& modelStateCallback,
                                       std::stop_token stop) {
  const auto report = [&](ModelState state) {
    if (modelStateCallback) modelStateCallback(state);
  };
  // Search order: the explicit folder argument, then the configured folder, then the cached copy,
  // then a download.
  std::optional<fs::path> folder = modelFolder;
  if (!folder && config_.modelFolder) folder = fs::path(*config_.modelFolder);
  if (folder) {
    if (auto found = modelURLIfExists(modelInfo.modelURL(*folder), name)) {
      Logging::debug({"[ModelDownloader] Found ", name, " in model folder"}, "");
      return *found;
    }
  }

  const auto base = effectiveDownloadBase(downloadBase);
  std::optional<fs::path> local;
  // This offline probe either returns the complete local copy or throws. Any std::exception here
  // only means falling through to the network path.
  try {
    local = downloadModel(modelInfo, base, true, stop);
  } catch (const std::exception&) {
    // No complete local copy: the hub decides below.
  }
  if (local) {
    if (auto found = modelURLIfExists(modelInfo.modelURL(*local), name)) {
      Logging::debug({"[ModelDownloader] Found existing ", name, " in cache"}, "");
      // A cache hit reports downloaded alone; downloading is signalled only before a real fetch.
      report(ModelState::downloaded);
      return *found;
    }
  }

  // With download disabled, a missing or incomplete cache ends the search here without any network
  // call.
  if (!download) {
    throw ModelDownloaderError::modelUnavailable(
        fmt::format("No model found for {} (download disabled)", name));
  }
  report(ModelState::downloading);
  // An unset useOfflineMode means online. The fetched folder may still lack the named model, which
  // is the last failure case.
  const fs::path fetched = downloadModel(modelInfo, base, std::nullopt, stop);
  const auto found = modelURLIfExists(modelInfo.modelURL(fetched), name);
  if (!found) {
    throw ModelDownloaderError::modelUnavailable(fmt::format("No model found for {}", name));
  }
  Logging::debug({"[ModelDownloader] Downloaded ", name}, "");
  report(ModelState::downloaded);
  return *found;
}

std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase,
                                              bool download,
                                              const ModelStateCallback& modelStateCallback,
                                              std::stop_token stop) {
  return resolveModel(name, modelInfo, modelFolder, downloadBase, download, modelStateCallback,
                      stop)
      .string();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      const std::optional<fs::path>& downloadBase, bool download,
                                      const ProgressCallback& progressCallback,
                                      std::stop_token stop) {
  const auto base = effectiveDownloadBase(downloadBase);
  const fs::path local = localRepoLocation(base);
  const auto hub = client(base);
  // A complete local copy short-circuits the network even when download is true.
  if (patternsExistLocally(patterns, local, hub)) {
    Logging::debug({"[ModelDownloader] All models found in local cache at ", local.string()}, "");
    return local;
  }
  if (!download) {
    throw ModelDownloaderError::modelUnavailable(fmt::format(
        "No local models found for repo '{}' and download is disabled.", config_.modelRepo));
  }
  Logging::info({"[ModelDownloader] Downloading ", patterns.size(), " model(s) from ",
                 config_.modelRepo, "..."},
                "");
  const fs::path fetched =
      hub.snapshot(config_.modelRepo, patterns, config_.revision, progressCallback, stop);
  Logging::info({"[ModelDownloader] Download complete: ", fetched.string()}, "");
  return fetched;
}

std::vector<std::string> ModelDownloader::fetchFilenames(
    const std::vector<std::string>& patterns, const std::optional<fs::path>& downloadBase,
    std::stop_token stop) {
  return client(downloadBase).getFilenames(config_.modelRepo, patterns, config_.revision, stop);
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns,
                                           const fs::path& folder,
                                           const platform::hub::HubApi& hub) const {
  // With no patterns there is nothing to check, so the local folder counts as complete.
  if (patterns.empty()) return true;
  for (const auto& pattern : patterns) {
    fs::path path = folder;
    bool kept = false;
    std::size_t start = 0;
    while (start <= pattern.size()) {
      const auto slash = pattern.find('/', start);
      const auto piece =
          pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!piece.empty()) {
        if (piece.find('*') != std::string::npos) break;
        path /= piece;
        kept = true;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!kept || !holdsAnything(path)) return false;
  }
  // Something is there; the copy counts only when every file the hub listed for it is.
  const auto remembered = hub.rememberedFiles(config_.modelRepo, patterns, config_.revision);
  if (!remembered) return false;
  for (const auto& file : *remembered) {
    if (!platform::hub::isPresent(folder / file.path, file.size)) return false;
  }
  return true;
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder,
                                                          const std::string& name) const {
  const fs::path candidate = ModelUtilities::detectModelURL(folder, name);
  std::error_code error;
  // An error from exists, such as a permission failure, is treated as absence.
  if (fs::exists(candidate, error)) return candidate;
  return std::nullopt;
}

}  // namespace deriviz
