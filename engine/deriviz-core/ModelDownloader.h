#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/deriviz-core/ModelState.h"
#include "platform/hub/HubApi.h"
#include "platform/ml/ComputeUnits.h"

namespace deriviz {

// The settings of a model downloader.
struct ModelDownloadConfig {
  static constexpr std::string_view defaultEndpoint = "https://huggingface.co";

  std::optional<std::string> downloadBase;
  std::string modelRepo;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelFolder;
  bool useBackgroundSession = false;
  std::string endpoint = std::string(defaultEndpoint);
  std::string revision = "main";
};

// One model inside a repository: its files lie under name/version/variant.
struct ModelInfo {
  std::optional<std::string> version;
  std::optional<std::string> variant;
  std::string name;
  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all;

  // "name/version/variant/*", a missing part written "*".
  std::string downloadPattern() const;
  // The present parts joined by "/".
  std::string description() const;
  // "ModelInfo(name: …, version: … or nil, variant: … or nil, computeUnit: …)".
  std::string debugDescription() const;
  // The folder above the nearest component of `url` named `name`; none when there is none.
  std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& url) const;
  // `baseURL`/name[/version][/variant].
  std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
};

// The downloader's one failure: no model where one was looked for.
class ModelDownloaderError : public std::exception {
 public:
  enum class Case { modelUnavailable };
  static ModelDownloaderError modelUnavailable(std::string message) {
    return ModelDownloaderError(std::move(message));
  }
  Case errorCase() const { return Case::modelUnavailable; }
  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  explicit ModelDownloaderError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// Finds compiled models of one hub repository: in a model folder, in the hub client's local copy
// (complete only when every file the remembered listing names is there), else by fetching them.
// Holds only its settings; every call makes its own hub client, so one downloader may serve
// several threads. Operations are virtual and reach each other through the virtual table.
class ModelDownloader {
 public:
  using ModelStateCallback = std::function<void(ModelState)>;
  using ProgressCallback = std::function<void(const platform::hub::HubProgress&)>;

  explicit ModelDownloader(ModelDownloadConfig config);
  ModelDownloader(std::string repoName, std::optional<std::string> modelToken,
                  std::string endpoint = std::string(ModelDownloadConfig::defaultEndpoint),
                  std::string revision = "main", bool useBackgroundSession = false);
  virtual ~ModelDownloader() = default;

  const ModelDownloadConfig& config() const { return config_; }

  // The local repository folder after fetching the model's files. With offline mode true only the
  // local copy is used: the remembered listing must name matching files (else modelUnavailable)
  // and every one of them must be present (else the hub's unreachable error).
  virtual std::filesystem::path downloadModel(
      const ModelInfo& modelInfo, const std::optional<std::filesystem::path>& downloadBase,
      std::optional<bool> useOfflineMode, std::stop_token stop = {});
  virtual std::filesystem::path localRepoLocation(
      const std::optional<std::filesystem::path>& downloadBase) const;
  // The compiled model `name` of `modelInfo`: from the model folder, the complete local copy, or
  // the hub. Throws ModelDownloaderError, or the hub's errors of the fetch.
  virtual std::filesystem::path resolveModel(
      const std::string& name, const ModelInfo& modelInfo,
      const std::optional<std::filesystem::path>& modelFolder,
      const std::optional<std::filesystem::path>& downloadBase, bool download = true,
      const ModelStateCallback& modelStateCallback = {}, std::stop_token stop = {});
  virtual std::string resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                       const std::optional<std::filesystem::path>& modelFolder,
                                       const std::optional<std::filesystem::path>& downloadBase,
                                       bool download = true,
                                       const ModelStateCallback& modelStateCallback = {},
                                       std::stop_token stop = {});
  // The local repository folder holding every file of the patterns; fetched unless complete.
  virtual std::filesystem::path resolveRepo(
      const std::vector<std::string>& patterns,
      const std::optional<std::filesystem::path>& downloadBase, bool download = true,
      const ProgressCallback& progressCallback = {}, std::stop_token stop = {});
  virtual std::vector<std::string> fetchFilenames(
      const std::vector<std::string>& patterns,
      const std::optional<std::filesystem::path>& downloadBase, std::stop_token stop = {});
  virtual std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& folder,
                                                                const std::string& name) const;

 private:
  // Each pattern's folder before its first wildcard holds something, and every file the
  // remembered listing names for the patterns is present with its size.
  bool patternsExistLocally(const std::vector<std::string>& patterns,
                            const std::filesystem::path& folder,
                            const platform::hub::HubApi& client) const;
  std::optional<std::filesystem::path> effectiveDownloadBase(
      const std::optional<std::filesystem::path>& downloadBase) const;
  platform::hub::HubApi client(const std::optional<std::filesystem::path>& downloadBase) const;

  ModelDownloadConfig config_;
};

}  // namespace deriviz
