/*
 * Drives a model set through download, prewarm, load and unload by calling a ModelLoader, and
 * records each step in a mutex-guarded state that notifies a callback on change. Each operation
 * checks the current state, moves to a busy state, calls the loader and then moves to the finished
 * state; when the loader throws, it falls back to unloaded and rethrows. prewarmModels and
 * loadModels download first when still unloaded. ensureModelsLoaded funnels overlapping callers
 * through LoadModelsCoordinator, so only one download-and-load runs at a time.
 */
#include "engine/deriviz-core/ModelManager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "engine/deriviz-core/DerivizCoreError.h"
#include "engine/deriviz-core/Logging.h"

namespace deriviz {

namespace fs = std::filesystem;

namespace {

// Rethrows the captured exception only to read its message; non-standard exceptions get a fixed
// text.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void LoadModelsCoordinator::run(const std::function<void()>& operation) {
  // When a run is in flight, this caller copies its shared future, counts itself as joined and
  // waits without the lock, so the running caller can still reset inflight_.
  std::unique_lock lock(mutex_);
  if (inflight_) {
    const std::shared_future<void> shared = *inflight_;
    ++joined_;
    lock.unlock();
    shared.wait();
    {
      const std::lock_guard relock(mutex_);
      --joined_;
    }
    // get() rethrows the shared run's exception, so a joined caller fails the same way as the
    // caller that started the run.
    shared.get();
    return;
  }
  std::promise<void> promise;
  // Published before the operation starts, so any caller arriving meanwhile joins this run instead
  // of starting a second one.
  inflight_ = promise.get_future().share();
  const std::shared_future<void> own = *inflight_;
  lock.unlock();
  try {
    operation();
    promise.set_value();
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  {
    const std::lock_guard relock(mutex_);
    // Cleared only after the promise is settled. Joined callers hold their own copies, and the
    // next caller starts a fresh run.
    inflight_.reset();
  }
  // Rethrows the operation's exception, if any, to the starting caller after the slot is freed.
  own.get();
}

int LoadModelsCoordinator::joinedCallers() const {
  const std::lock_guard lock(mutex_);
  return joined_;
}

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader,
                           std::shared_ptr<ModelDownloader> downloader)
    : loader_(std::move(loader)), downloader_(std::move(downloader)) {}

ModelState ModelManager::modelState() const {
  const std::lock_guard lock(mutex_);
  return modelState_;
}

void ModelManager::setModelState(ModelState state) {
  ModelState old;
  ModelStateCallback callback;
  {
    const std::lock_guard lock(mutex_);
    old = modelState_;
    modelState_ = state;
    callback = modelStateCallback_;
  }
  // The callback is copied under the lock but called after the lock is released, so it may call
  // back into the manager without deadlocking. Assigning the same state again fires nothing.
  if (old != state && callback) callback(old, state);
}

void ModelManager::setModelStateCallback(ModelStateCallback callback) {
  const std::lock_guard lock(mutex_);
  modelStateCallback_ = std::move(callback);
}

std::optional<fs::path> ModelManager::modelPath() const {
  const std::lock_guard lock(mutex_);
  return modelPath_;
}

void ModelManager::setModelPath(std::optional<fs::path> path) {
  const std::lock_guard lock(mutex_);
  modelPath_ = std::move(path);
}

std::optional<fs::path> ModelManager::modelFolder() const {
  const auto folder = loader_->modelFolder();
  if (!folder) return std::nullopt;
  return fs::path(*folder);
}

bool ModelManager::isLoaded() const {
  return modelState() == ModelState::loaded;
}

bool ModelManager::isAvailable() const {
  const auto state = modelState();
  return state == ModelState::downloaded || state == ModelState::loading ||
         state == ModelState::loaded;
}

std::string ModelManager::loggerName() const {
  std::call_once(loggerNameOnce_, [this] {
    // typeid on *this gives the dynamic type, so a subclass logs under its own name. The result is
    // computed once and cached. If demangling fails, the mangled name is used. Example:
    // "deriviz::ModelManager" becomes "ModelManager".
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    const auto colon = name.rfind("::");
    loggerName_ = colon == std::string::npos ? name : name.substr(colon + 2);
  });
  return loggerName_;
}

std::string ModelManager::prefix() const {
  // Holds only the opening bracket; every log call appends the closing "]" itself.
  std::string text(1, '[');
  text.append(loggerName());
  return text;
}

std::string ModelManager::modelPathOrFolder() const {
  // A downloaded path takes precedence over the loader's own folder; with neither, the operations
  // that need a path fail.
  if (const auto path = modelPath()) return path->string();
  if (const auto folder = loader_->modelFolder()) return *folder;
  throw DerivizCoreError::invalidConfiguration(
      "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::downloadModels(const ModelDownloader::ProgressCallback& progressCallback) {
  const auto state = modelState();
  // Any state other than unloaded, including loaded or a busy state, skips the download.
  if (state != ModelState::unloaded) {
    Logging::debug({prefix(), "] Models already downloaded (state: ", description(state),
                    "), skipping download"},
                   "");
    return;
  }
  // A loader-supplied folder counts as already downloaded, so the downloader is never called.
  if (const auto folder = modelFolder()) {
    Logging::debug({prefix(), "] modelFolder is set, skipping download"}, "");
    setModelPath(*folder);
    setModelState(ModelState::downloaded);
    return;
  }
  Logging::info({prefix(), "] Starting download process..."}, "");
  setModelState(ModelState::downloading);
  std::string path;
  try {
    path = loader_->downloadModels(*downloader_, progressCallback);
  } catch (...) {
    setModelState(ModelState::unloaded);
    Logging::error({prefix(), "] Failed to download models: ", errorText(std::current_exception())},
                   "");
    throw;
  }
  setModelPath(fs::path(path));
  setModelState(ModelState::downloaded);
  Logging::info({prefix(), "] Models downloaded to ", path}, "");
}

void ModelManager::prewarmModels() {
  if (modelState() == ModelState::unloaded) downloadModels({});
  const std::string path = modelPathOrFolder();
  const auto state = modelState();
  if (state == ModelState::prewarmed) {
    Logging::debug({prefix(), "] Models already prewarmed, skipping"}, "");
    return;
  }
  // Only a downloaded set can be prewarmed; loaded and busy states are rejected.
  if (state != ModelState::downloaded) {
    throw DerivizCoreError::invalidConfiguration("Cannot prewarm in state: " +
                                                 std::string(description(state)));
  }
  setModelState(ModelState::prewarming);
  try {
    loader_->loadModels(path, true);
  } catch (...) {
    setModelState(ModelState::unloaded);
    Logging::error({prefix(), "] Failed to prewarm models: ", errorText(std::current_exception())},
                   "");
    throw;
  }
  setModelState(ModelState::prewarmed);
  Logging::info({prefix(), "] Models prewarmed successfully"}, "");
}

void ModelManager::loadModels() {
  if (modelState() == ModelState::unloaded) downloadModels({});
  const std::string path = modelPathOrFolder();
  const auto state = modelState();
  if (state == ModelState::loaded) {
    Logging::debug({prefix(), "] Models already loaded, skipping"}, "");
    return;
  }
  // Loading accepts a prewarmed set as well as a downloaded one.
  if (state != ModelState::downloaded && state != ModelState::prewarmed) {
    throw DerivizCoreError::invalidConfiguration("Cannot load in state: " +
                                                 std::string(description(state)));
  }
  setModelState(ModelState::loading);
  try {
    loader_->loadModels(path, false);
  } catch (...) {
    setModelState(ModelState::unloaded);
    Logging::error({prefix(), "] Failed to load models: ", errorText(std::current_exception())},
                   "");
    throw;
  }
  setModelState(ModelState::loaded);
  Logging::info({prefix(), "] Models loaded successfully"}, "");
}

void ModelManager::unloadModels() {
  const auto state = modelState();
  // Unloading applies only to a loaded or prewarmed set; any other state returns without a change.
  if (state != ModelState::loaded && state != ModelState::prewarmed) return;
  setModelState(ModelState::unloading);
  loader_->unloadModels();
  setModelState(ModelState::unloaded);
}

void ModelManager::ensureModelsLoaded() {
  if (isLoaded()) return;
  coordinator_.run([this] {
    // This re-check skips the work when a run finished between the outer check and entering the
    // coordinator.
    if (isLoaded()) return;
    downloadModels({});
    loadModels();
  });
}

}  // namespace deriviz
