/*
 * Tests ModelManager's state sequence through a FakeLoader, and LoadModelsCoordinator's sharing of
 * one run among overlapping callers. The fixture collects log lines and each new model state into
 * vectors. The tests can then assert the exact state sequence, the log text and what the loader
 * was asked to do. FakeLoader can fail its download or load, and it can hold its download on a
 * condition variable. A test can therefore start one ensureModelsLoaded, act while it is inside
 * the download, and start a second one before releasing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "engine/deriviz-core/DerivizCoreError.h"
#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/ModelManager.h"

namespace deriviz {
namespace {

using namespace std::chrono_literals;

// A loader whose steps are counted, can fail, and can be held until released.
class FakeLoader : public ModelLoader {
 public:
  // When set, the manager takes this path and the loader's downloadModels is not called.
  std::optional<std::string> folder;
  // Atomic because it is incremented on a worker thread and read on the test thread.
  std::atomic<int> downloads = 0;
  // Each load's path and prewarm flag, in call order, recorded under mutex_.
  std::vector<std::pair<std::string, bool>> loads;
  int unloads = 0;
  bool failDownload = false;
  bool failLoad = false;
  // Set before the download starts. release clears it under mutex_ and wakes the waiting download.
  bool holdDownload = false;

  std::optional<std::string> modelFolder() const override { return folder; }
  std::string downloadModels(ModelDownloader&, const ModelDownloader::ProgressCallback&) override {
    ++downloads;
    {
      std::unique_lock lock(mutex_);
      // Signals waitUntilDownloadEntered before waiting, so the test knows the manager is inside
      // the download.
      entered_ = true;
      changed_.notify_all();
      // The 10s limit stops a test that never releases from hanging; after the timeout the
      // download goes on as if released.
      changed_.wait_for(lock, 10s, [&] { return !holdDownload; });
    }
    // Failure is checked after the hold, so a held download can still fail once released.
    if (failDownload) throw std::runtime_error("no network");
    return "/models/fetched";
  }
  void loadModels(const std::string& path, bool prewarm) override {
    // Throws before recording, so a failed load leaves loads unchanged.
    if (failLoad) throw std::runtime_error("broken model");
    const std::lock_guard lock(mutex_);
    loads.emplace_back(path, prewarm);
  }
  void unloadModels() override { ++unloads; }

  bool waitUntilDownloadEntered() {
    std::unique_lock lock(mutex_);
    // Returns false if the download has not started within 10s, and the caller's ASSERT_TRUE turns
    // that into a test failure.
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    holdDownload = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
};

class ModelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback([this](const std::string& line) {
      const std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
    // Only the new state is recorded; the previous state is ignored.
    manager_->setModelStateCallback([this](ModelState, ModelState now) { states_.push_back(now); });
  }
  void TearDown() override {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(linesMutex_);
    return lines_;
  }

  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  // The manager gets a real downloader for owner/models, but FakeLoader never uses it.
  std::shared_ptr<ModelManager> manager_ = std::make_shared<ModelManager>(
      loader_, std::make_shared<ModelDownloader>("owner/models", std::nullopt));
  std::vector<ModelState> states_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

// Returns message() of a DerivizCoreError; other exceptions pass through.
std::string coreError(const std::function<void()>& action) {
  try {
    action();
  } catch (const DerivizCoreError& error) {
    return error.message();
  }
  return "no error";
}

TEST_F(ModelManagerTest, LoadingDownloadsFirstAndWalksTheStates) {
  EXPECT_FALSE(manager_->isLoaded());
  EXPECT_FALSE(manager_->isAvailable());
  EXPECT_EQ(manager_->modelPath(), std::nullopt);

  // No folder is set, so loading first downloads and then loads the fetched path with prewarm
  // false.
  manager_->loadModels();
  EXPECT_EQ(states_, (std::vector{ModelState::downloading, ModelState::downloaded,
                                  ModelState::loading, ModelState::loaded}));
  EXPECT_EQ(loader_->loads,
            (std::vector<std::pair<std::string, bool>>{{"/models/fetched", false}}));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"[ModelManager] Starting download process...",
                                      "[ModelManager] Models downloaded to /models/fetched",
                                      "[ModelManager] Models loaded successfully"}));
  EXPECT_TRUE(manager_->isLoaded());

  manager_->loadModels();
  // A second load while loaded changes nothing and logs a skip, and prewarming from Loaded is
  // refused.
  EXPECT_EQ(lines().back(), "[ModelManager] Models already loaded, skipping");
  EXPECT_EQ(coreError([&] { manager_->prewarmModels(); }), "Cannot prewarm in state: Loaded");

  manager_->unloadModels();
  EXPECT_EQ(loader_->unloads, 1);
  EXPECT_EQ(manager_->modelState(), ModelState::unloaded);
  // The model path survives unloading.
  EXPECT_EQ(manager_->modelPath(), std::filesystem::path("/models/fetched"));
  // The models are already unloaded, so this call does not reach the loader.
  manager_->unloadModels();  // nothing to unload
  EXPECT_EQ(loader_->unloads, 1);
}

TEST_F(ModelManagerTest, AKnownFolderSkipsTheDownloadAndPrewarmingComesBeforeLoading) {
  loader_->folder = "/models/own";
  // With a folder set, downloadModels moves straight to downloaded with that path and without a
  // loader download.
  manager_->downloadModels({});
  EXPECT_TRUE(manager_->isAvailable());
  EXPECT_EQ(manager_->modelPath(), std::filesystem::path("/models/own"));
  manager_->unloadModels();  // downloaded is not loaded: nothing happens
  EXPECT_EQ(loader_->unloads, 0);

  manager_->prewarmModels();
  // Prewarmed does not count as available, even though the model path is known.
  EXPECT_FALSE(manager_->isAvailable());
  manager_->loadModels();
  EXPECT_EQ(loader_->downloads, 0);
  EXPECT_EQ(states_, (std::vector{ModelState::downloaded, ModelState::prewarming,
                                  ModelState::prewarmed, ModelState::loading, ModelState::loaded}));
  // Prewarming is a load with prewarm true, and the real load follows on the same path.
  EXPECT_EQ(loader_->loads, (std::vector<std::pair<std::string, bool>>{{"/models/own", true},
                                                                       {"/models/own", false}}));
}

TEST_F(ModelManagerTest, AFailedStepLeavesTheModelsUnloadedAndTheNextLoadStartsOver) {
  loader_->failLoad = true;
  // The loader's exception reaches the caller unchanged, and the state falls back to unloaded.
  EXPECT_THROW(manager_->loadModels(), std::runtime_error);
  EXPECT_EQ(manager_->modelState(), ModelState::unloaded);
  EXPECT_EQ(lines().back(), "[ModelManager] Failed to load models: broken model");
  loader_->failLoad = false;
  manager_->loadModels();
  // Two downloads: after a failure, the next load starts over from the download.
  EXPECT_EQ(loader_->downloads, 2);

  // A state set from outside that no sequence accepts.
  manager_->setModelState(ModelState::downloading);
  // A load from Downloading is refused, and the message names the state by its display name.
  EXPECT_EQ(coreError([&] { manager_->loadModels(); }), "Cannot load in state: Downloading");
}

TEST(LoadModelsCoordinatorTest, OverlappingCallersShareOneRunAndItsOutcome) {
  LoadModelsCoordinator coordinator;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<int> runs = 0;
  // Each run counts itself, waits for release and then throws, so every caller of the shared run
  // should see this same error.
  const auto failing = [&] {
    ++runs;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return release; });
    throw std::runtime_error("load failed");
  };

  std::vector<std::thread> callers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      try {
        coordinator.run(failing);
      } catch (const std::runtime_error&) {
        ++failures;
      }
    });
    // Each later caller joins the run the first one started.
    if (i == 0) {
      while (runs.load() == 0) std::this_thread::yield();
    }
  }
  // Waits up to 10s for the two later callers to join the pending run. The first caller runs it,
  // so joinedCallers counts only the other two.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (coordinator.joinedCallers() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(coordinator.joinedCallers(), 2);
  {
    const std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  for (auto& caller : callers) caller.join();
  // One run and three failures: the joined callers received the first caller's exception.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(failures, 3);

  // After a failure the next caller starts a fresh run.
  coordinator.run([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST_F(ModelManagerTest, OverlappingEnsureCallsDownloadAndLoadOnce) {
  // Holds the first download so the direct load and the second ensure call happen while it is in
  // progress.
  loader_->holdDownload = true;
  std::thread first([&] { manager_->ensureModelsLoaded(); });
  ASSERT_TRUE(loader_->waitUntilDownloadEntered());
  // A direct load meanwhile finds no model path yet.
  EXPECT_EQ(coreError([&] { manager_->loadModels(); }),
            "No model path available. Call downloadModels() first, or provide modelFolder.");
  // Whether this call joins the running ensure or starts after it has finished, it neither
  // downloads nor loads a second time.
  std::thread second([&] { manager_->ensureModelsLoaded(); });
  loader_->release();
  first.join();
  second.join();
  EXPECT_EQ(loader_->downloads, 1);
  EXPECT_EQ(loader_->loads.size(), 1u);
  EXPECT_TRUE(manager_->isLoaded());
}

}  // namespace
}  // namespace deriviz
