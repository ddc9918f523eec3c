#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/InputSelectionCoordinator.h"
#include "app/dictation/LoginItemCoordinator.h"
#include "app/editors/PersonalizationEditorModels.h"
#include "app/history/RecordingCleanupCoordinator.h"
#include "app/settings/SettingsRuntimeModel.h"
#include "app/settings/SettingsWindowHost.h"
#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/output/TextOutput.h"
#include "modules/recorder/Recorder.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Signal.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// The one object between the dictation core, the settings store, the system adapters, recording
// retention and the Settings window. It owns the settings store and the runtime status model the
// window shows, selects the input device and starts the recorder for each dictation, shows the
// delivery outcome, runs recording cleanup when the core allows it, refreshes the statuses and
// carries out the window's commands. Main-thread object, owned by a shared_ptr; every callback it
// hands out holds it weakly.
class SettingsBridge final : public std::enable_shared_from_this<SettingsBridge> {
 public:
  // The desktop's panes that the window can open.
  enum class SystemSettingsPane { inputMonitoring, microphone, accessibility, loginItems };

  // Where the bridge meets the desktop. The defaults of makeLive wire the real ones.
  struct Environment {
    std::shared_ptr<platform::MainExecutor> main;
    platform::TaskEnvironment tasks;  // for the editor models
    std::filesystem::path recordingsDirectory;
    // Where the speech model is downloaded to and converted in, when known.
    std::optional<std::filesystem::path> modelFolder = std::nullopt;
    // Whether this process may create and write files in a folder that exists.
    std::function<bool(const std::filesystem::path&)> canWriteInFolder = [](const auto&) {
      return true;
    };
    // The login-item service.
    std::function<LoginItemServiceStatus()> readLoginItemStatus = [] {
      return LoginItemServiceStatus{};
    };
    std::function<void()> registerLoginItem = [] {};
    std::function<void()> unregisterLoginItem = [] {};
    // Shows a folder in the file manager, or opens a pane of the desktop's settings; each calls
    // its second argument, on the main thread, when the desktop has no program for it.
    std::function<void(const std::filesystem::path&, std::function<void()>)> revealFolder =
        [](const auto&, auto) {};
    std::function<void(SystemSettingsPane, std::function<void()>)> openSystemSettings =
        [](SystemSettingsPane, auto) {};
    // The editor models' stores.
    DictionaryStoreFactory dictionaryStore = openDefaultDictionaryStore;
    SnippetStoreFactory snippetStore = openDefaultSnippetStore;
    // Builds the Settings window; without one, show() only refreshes the statuses.
    SettingsWindowFactory makeWindow = [](SettingsWindowInputs) {
      return std::unique_ptr<SettingsWindowHost>();
    };
  };

  // The core's answers, read each time they are needed.
  struct CoreQueries {
    std::function<bool()> canMutate = [] { return false; };
    std::function<std::set<std::filesystem::path>()> protectedFiles = [] {
      return std::set<std::filesystem::path>{};
    };
    std::function<bool()> canRetryModelLoad = [] { return false; };
    std::function<void()> retryModelLoad = [] {};
  };

  // Without a store, a new one over the user's defaults.
  static std::shared_ptr<SettingsBridge> create(std::shared_ptr<Recorder> recorder,
                                                std::shared_ptr<HotkeyRegistry> hotkeys,
                                                std::shared_ptr<TextOutput> output,
                                                CoreQueries core, Environment environment,
                                                std::shared_ptr<SettingsStore> store = nullptr);
  SettingsBridge(const SettingsBridge&) = delete;
  SettingsBridge& operator=(const SettingsBridge&) = delete;
  ~SettingsBridge();

  SettingsStore& store() { return *store_; }
  const std::shared_ptr<SettingsStore>& sharedStore() const { return store_; }
  SettingsRuntimeModel& runtime() { return runtime_; }
  const std::filesystem::path& recordingsDirectory() const {
    return environment_.recordingsDirectory;
  }

  // The core's hooks: the settings changed (after the new value is stored); a level arrived;
  // re-read the permissions; open the History window; quit the application.
  std::function<void()> onConfigurationChanged = [] {};
  std::function<void(float)> onInputLevel = [](float) {};
  std::function<void()> refreshPermissionFlow = [] {};
  std::function<void()> showHistory = [] {};
  std::function<void()> quitApplication = [] {};

  // The dictation road.
  void selectInput(const DictationConfiguration& configuration);
  void startRecording(const DictationConfiguration& configuration);
  void showOutput(const TextOutput::Result& result);
  void cleanup(const std::optional<std::filesystem::path>& afterTranscriptionOf,
               std::optional<SettingsStore::RetentionPolicy> policy);

  // Whether recordings can be written: the folder, or the nearest folder above it that exists
  // when the recorder still has to make it, must be a folder this process can write in. The
  // answer is the runtime's recordingsFolderProblem, absent when they can.
  void checkRecordingsFolder();

  // Statuses and the window's commands.
  void refresh();
  void startPreview();
  void stopPreview();
  void setLaunchAtLogin(bool enabled);
  void openPrivacy(SystemSettingsPane pane);
  void revealRecordings();
  void deleteAll();

  // The record the Settings window issues its commands through.
  SettingsWindowActions windowActions();

  // The Settings window: refreshes the statuses, builds the window the first time, and brings
  // it to the front. The same window, with its selection, serves every later call.
  void show();
  // The window is about to close: the microphone test stops, the editing session ends and any
  // deletion waiting for confirmation is dropped.
  void windowWillClose();

  // The editor models, made on first use over the one editing session.
  std::shared_ptr<DictionaryEditorModel> dictionaryModel();
  std::shared_ptr<SnippetEditorModel> snippetModel();
  const std::shared_ptr<PersonalizationEditingSession>& editingSession() const {
    return editingSession_;
  }

 private:
  SettingsBridge(std::shared_ptr<Recorder> recorder, std::shared_ptr<HotkeyRegistry> hotkeys,
                 std::shared_ptr<TextOutput> output, CoreQueries core, Environment environment,
                 std::shared_ptr<SettingsStore> store);
  void connect();

  void refreshMicrophoneStatus();
  void reportMicrophoneStarted();
  void reportMicrophoneFailure(std::exception_ptr error);
  void refreshLoginStatus();
  // The deletion behind cleanup(): the given recording's retention, then the sweep.
  std::int64_t deleteRecordings(SettingsStore::RetentionPolicy policy,
                                const std::optional<std::filesystem::path>& file);
  std::set<std::filesystem::path> protectedRecordings() const;

  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<HotkeyRegistry> hotkeys_;
  std::shared_ptr<TextOutput> output_;
  CoreQueries core_;
  Environment environment_;
  std::shared_ptr<SettingsStore> store_;
  SettingsRuntimeModel runtime_;
  InputSelectionCoordinator inputSelection_;
  RecordingCleanupCoordinator cleanupCoordinator_;
  LoginItemCoordinator loginCoordinator_;
  std::shared_ptr<PersonalizationEditingSession> editingSession_;
  std::shared_ptr<DictionaryEditorModel> dictionaryModel_;
  std::shared_ptr<SnippetEditorModel> snippetModel_;
  std::exception_ptr captureError_;
  bool isSelectingInput_ = false;
  platform::Subscription observation_;
  // Last, so that it goes before the store and the runtime model it shows.
  std::unique_ptr<SettingsWindowHost> window_;
};

}  // namespace quorvane
