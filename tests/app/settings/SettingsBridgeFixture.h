/*
 * Builds a SettingsBridge over a real Recorder, HotkeyRegistry and TextOutput that stand on fakes.
 * Every question the bridge asks of the core or the desktop is answered by a plain fixture field.
 * Tests change those fields between calls and read back what the bridge did through recorded lists
 * and counters. Main-loop work waits on a manual executor until a test runs it, while worker tasks
 * run inline at once.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/SettingsBridge.h"
#include "modules/hotkey/testing/FakeHotkeyOperatingSystem.h"
#include "modules/hotkey/testing/FakePermissionProvider.h"
#include "modules/output/testing/ScriptedOutputOperatingSystem.h"
#include "modules/recorder/testing/FakeAudioEngineDriver.h"
#include "modules/recorder/testing/FakeMicrophonePermissionProvider.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "tests/app/TestSupport.h"

namespace quorvane::testing {

using Pane = SettingsBridge::SystemSettingsPane;

// The bridge over the real recorder, hot-key registry and text output on their fakes, with the
// core's answers and the desktop in the test's hands.
class SettingsBridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    driver->devices = {{"usb-mic", "USB Microphone"}, {"builtin", "Built-in"}};
    // Recordings go under the temporary folder. The clock is real, but callbacks for the main loop
    // stay queued in executor until runUntilIdle.
    recorder = Recorder::create(permission, driver, folder / "recordings",
                                {executor, worker, std::make_shared<platform::SystemClock>()});
    hotkeyPermission->status = InputMonitoringStatus::granted;
    auto hotkeys =
        HotkeyRegistry::create(std::make_unique<FakePermissionProvider>(hotkeyPermission),
                               std::make_shared<FakeHotkeyOperatingSystem>());
    auto output = std::make_shared<TextOutput>(outputSystem, executor);
    // Each query reads its field when it is called, so a test that flips canMutate, inFlight or
    // canRetry between two bridge calls changes the second answer. retryModelLoad only counts.
    SettingsBridge::CoreQueries core{
        .canMutate = [this] { return canMutate; },
        .protectedFiles = [this] { return inFlight; },
        .canRetryModelLoad = [this] { return canRetry; },
        .retryModelLoad = [this] { ++retries; },
    };
    // unregisterLoginItem always throws, so every attempt to turn launch at login off fails with
    // that message. registerLoginItem sets loginStatus to enabled for the next status read.
    SettingsBridge::Environment environment{
        .main = executor,
        .tasks = {executor, worker},
        .recordingsDirectory = folder / "recordings",
        .canWriteInFolder = [this](const std::filesystem::path&) { return folderWritable; },
        .readLoginItemStatus = [this] { return LoginItemServiceStatus{loginStatus}; },
        .registerLoginItem = [this] { loginStatus = LoginItemServiceStatus::enabled; },
        .unregisterLoginItem = [] { throw std::runtime_error("The entry could not be removed."); },
        .revealFolder =
            [this](const std::filesystem::path& path, std::function<void()> unavailable) {
              revealed.push_back(path);
              // The path is recorded before the failure callback, so revealed also lists attempts
              // made on a desktop without programs.
              if (!desktopHasPrograms) unavailable();
            },
        .openSystemSettings =
            [this](Pane pane, std::function<void()> unavailable) {
              panes.push_back(pane);
              // As with revealFolder, the pane is kept whether or not opening it fails.
              if (!desktopHasPrograms) unavailable();
            },
        .dictionaryStore =
            [this] {
              // Builds a fresh store over the same file on each call, with an inline queue so work
              // it hands to the queue runs at once.
              return std::make_shared<DictionaryStore>(
                  folder / "dictionary.json", std::make_shared<platform::InlineWorkerQueue>());
            },
        .snippetStore =
            [this] {
              return std::make_shared<SnippetStore>(
                  folder / "snippets.json", std::make_shared<platform::InlineWorkerQueue>());
            },
        .makeWindow =
            [this](SettingsWindowInputs inputs) {
              // Counts each window built and keeps its inputs; the fake window adds to presents on
              // every present().
              ++windowsBuilt;
              windowInputs = inputs;
              return std::make_unique<FakeWindow>(presents);
            },
    };
    // In-memory defaults keep each test's settings from reaching the disk or the next test.
    store = std::make_shared<SettingsStore>(std::make_shared<platform::InMemoryDefaults>());
    bridge = SettingsBridge::create(recorder, hotkeys, output, core, environment, store);
    // The hook reads the language when it runs, not when the change was made. Set japanese, then
    // spanish twice, and the three queued calls all record spanish.
    bridge->onConfigurationChanged = [this] { configurationChanges.push_back(store->language()); };
  }

  // Writes a recordings file whose name carries second as one timestamp digit plus a random UUID,
  // so calls with the same second still give distinct paths. The body is just RIFF.
  std::filesystem::path recording(int second) {
    std::filesystem::create_directories(folder / "recordings");
    auto path = folder / "recordings" /
                ("2026-12-12T10-00-0" + std::to_string(second) + ".000Z-" +
                 platform::Uuid::random().uuidString() + ".wav");
    test::writeFile(path, "RIFF");
    return path;
  }

  test::TemporaryFolder folder;
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  std::shared_ptr<testing::FakeMicrophonePermissionProvider> permission =
      std::make_shared<testing::FakeMicrophonePermissionProvider>(executor);
  std::shared_ptr<testing::FakeAudioEngineDriver> driver =
      std::make_shared<testing::FakeAudioEngineDriver>(executor);
  std::shared_ptr<FakePermissionProvider::State> hotkeyPermission =
      std::make_shared<FakePermissionProvider::State>();
  std::shared_ptr<ScriptedOutputOperatingSystem> outputSystem =
      std::make_shared<ScriptedOutputOperatingSystem>();
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<SettingsBridge> bridge;

  // Counts how often it is brought to the front.
  struct FakeWindow final : SettingsWindowHost {
    // Holds a reference to the fixture's counter, so it must not outlive the fixture.
    explicit FakeWindow(int& presents) : presents(presents) {}
    void present() override { ++presents; }
    int& presents;
  };

  bool canMutate = true;
  bool canRetry = true;
  std::set<std::filesystem::path> inFlight;
  int retries = 0;
  // Kept as a raw int, so a test can also set values such as 9 beyond the named statuses.
  int loginStatus = LoginItemServiceStatus::notRegistered;
  std::vector<std::filesystem::path> revealed;
  std::vector<Pane> panes;
  // Whether this process may write in the folders the bridge asks about.
  bool folderWritable = true;
  // Whether the desktop has a file manager and settings programs to open.
  bool desktopHasPrograms = true;
  std::vector<SettingsStore::Language> configurationChanges;
  int windowsBuilt = 0;
  int presents = 0;
  std::optional<SettingsWindowInputs> windowInputs;  // what the last window was built over
};

}  // namespace quorvane::testing
