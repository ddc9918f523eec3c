#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/deriviz-core/ModelDownloader.h"
#include "engine/deriviz-core/ModelState.h"

namespace deriviz {

// What a model family's loader does for the manager; the manager only sequences it.
class ModelLoader {
 public:
  virtual ~ModelLoader() = default;

  // A folder where the models already are, if the loader has one.
  virtual std::optional<std::string> modelFolder() const = 0;
  // Fetches the models and answers the path of their folder.
  virtual std::string downloadModels(ModelDownloader& downloader,
                                     const ModelDownloader::ProgressCallback& progressCallback) = 0;
  // Loads the models from the folder; with `prewarm` only prewarms them.
  virtual void loadModels(const std::string& folder, bool prewarm) = 0;
  virtual void unloadModels() = 0;
};

// Overlapping requests share one run: a caller that arrives while an operation runs waits for it
// and gets its outcome; the first caller after it ends starts a fresh one.
class LoadModelsCoordinator {
 public:
  void run(const std::function<void()>& operation);
  // Callers waiting for a run they did not start (for tests of the sharing).
  int joinedCallers() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::shared_future<void>> inflight_;
  int joined_ = 0;
};

// A generic model lifecycle: download, prewarm, load and unload through a loader, the state kept
// with a change callback, and one shared load for overlapping ensureModelsLoaded() calls. The
// state and paths are guarded by a lock, so any thread may call; direct calls of the operations
// are not serialised against each other beyond the state checks. Operations are virtual and the
// sequences call each other through the virtual table.
class ModelManager {
 public:
  using ModelStateCallback = std::function<void(ModelState oldState, ModelState newState)>;

  ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
  virtual ~ModelManager() = default;
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  virtual ModelState modelState() const;
  // A change to a different value calls the callback, synchronously, on the assigning thread.
  virtual void setModelState(ModelState state);
  virtual void setModelStateCallback(ModelStateCallback callback);
  virtual std::optional<std::filesystem::path> modelPath() const;
  virtual void setModelPath(std::optional<std::filesystem::path> path);
  // The loader's folder, if it has one.
  virtual std::optional<std::filesystem::path> modelFolder() const;
  const std::shared_ptr<ModelDownloader>& downloader() const { return downloader_; }
  const std::shared_ptr<ModelLoader>& loader() const { return loader_; }

  virtual void ensureModelsLoaded();
  virtual void downloadModels(const ModelDownloader::ProgressCallback& progressCallback);
  virtual void prewarmModels();
  virtual void loadModels();
  virtual void unloadModels();
  // Downloaded, loading or loaded.
  virtual bool isAvailable() const;
  virtual bool isLoaded() const;

 protected:
  // The instance's class name without its namespace ("ModelManager", or a subclass's own).
  virtual std::string loggerName() const;

 private:
  std::string prefix() const;
  std::string modelPathOrFolder() const;

  std::shared_ptr<ModelLoader> loader_;
  std::shared_ptr<ModelDownloader> downloader_;
  mutable std::mutex mutex_;
  ModelState modelState_ = ModelState::unloaded;
  ModelStateCallback modelStateCallback_;
  std::optional<std::filesystem::path> modelPath_;
  mutable std::once_flag loggerNameOnce_;
  mutable std::string loggerName_;
  LoadModelsCoordinator coordinator_;
};

}  // namespace deriviz
