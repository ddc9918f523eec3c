/*
 * Connects the settings window to the running application. It turns recorder, hotkey, output,
 * login-item and core state into the values of SettingsRuntimeModel, and turns the window's
 * actions back into calls on those services. create() calls connect() only once the shared_ptr
 * owns the bridge, because the store observer and the recorder's level hook capture
 * weak_from_this(). Callbacks handed out hold weak pointers and do nothing once the bridge is
 * gone. setLaunchAtLogin, startPreview and deleteAll return early unless core_.canMutate() holds
 * and no preview runs.
 */
#include "app/settings/SettingsBridge.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/foundation/ErrorDescription.h"

namespace quorvane {

namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using LaunchAtLoginStatus = SettingsRuntimeModel::LaunchAtLoginStatus;

// symlink_status does not follow links, so a dangling link still counts as existing; a lookup
// error other than not-found yields file_type::none, which also counts as existing.
bool itemExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

std::shared_ptr<SettingsBridge> SettingsBridge::create(std::shared_ptr<Recorder> recorder,
                                                       std::shared_ptr<HotkeyRegistry> hotkeys,
                                                       std::shared_ptr<TextOutput> output,
                                                       CoreQueries core, Environment environment,
                                                       std::shared_ptr<SettingsStore> store) {
  std::shared_ptr<SettingsBridge> bridge(
      new SettingsBridge(std::move(recorder), std::move(hotkeys), std::move(output),
                         std::move(core), std::move(environment), std::move(store)));
  // connect() must run after the shared_ptr owns the bridge, since weak_from_this() is empty while
  // the constructor runs.
  bridge->connect();
  return bridge;
}

// A null store is replaced by a fresh SettingsStore, so store_ is never null after construction.
SettingsBridge::SettingsBridge(std::shared_ptr<Recorder> recorder,
                               std::shared_ptr<HotkeyRegistry> hotkeys,
                               std::shared_ptr<TextOutput> output, CoreQueries core,
                               Environment environment, std::shared_ptr<SettingsStore> store)
    : recorder_(std::move(recorder)),
      hotkeys_(std::move(hotkeys)),
      output_(std::move(output)),
      core_(std::move(core)),
      environment_(std::move(environment)),
      store_(store ? std::move(store) : std::make_shared<SettingsStore>()),
      loginCoordinator_(environment_.readLoginItemStatus, environment_.registerLoginItem,
                        environment_.unregisterLoginItem),
      editingSession_(std::make_shared<PersonalizationEditingSession>()) {
  // Only set when the environment names a folder; otherwise the runtime value is left as it is.
  if (environment_.modelFolder) runtime_.modelFolder.set(environment_.modelFolder->string());
}

SettingsBridge::~SettingsBridge() {
  // Detaches the level hook from the recorder, which is shared and can outlive this bridge.
  if (recorder_) recorder_->onLevel = nullptr;
}

void SettingsBridge::connect() {
  std::weak_ptr<SettingsBridge> weak = weak_from_this();
  // Announced before the value is stored: the hook runs on a later turn, when it is.
  observation_ = store_->objectWillChange().connect([weak] {
    auto self = weak.lock();
    // Store changes made by the bridge itself during selectInput are ignored here; only other
    // changes post a reaction.
    if (!self || self->isSelectingInput_) return;
    // Posting defers the reaction to a later turn of the main queue; the weak pointer is checked
    // again there because the bridge may be gone by then.
    self->environment_.main->post([weak] {
      if (auto bridge = weak.lock()) bridge->onConfigurationChanged();
    });
  });
  recorder_->onLevel = [weak](float level) {
    auto self = weak.lock();
    if (!self) return;
    // Each level sample also re-reads isPreviewing from the recorder, so that flag follows the
    // recorder between explicit refreshes.
    self->runtime_.inputLevel.set(static_cast<double>(level));
    self->runtime_.isPreviewing.set(self->recorder_->isPreviewing());
    self->onInputLevel(level);
  };
}

void SettingsBridge::selectInput(const DictationConfiguration& configuration) {
  // Raised for the whole selection so store writes made by apply are not taken as configuration
  // changes; the Finally guard lowers it and refreshes the microphone status even when apply
  // throws.
  isSelectingInput_ = true;
  struct Finally {
    SettingsBridge& bridge;
    ~Finally() {
      bridge.isSelectingInput_ = false;
      bridge.refreshMicrophoneStatus();
    }
  } finally{*this};
  std::shared_ptr<Recorder> recorder = recorder_;
  inputSelection_.apply(
      configuration.inputDeviceUID(), recorder->microphonePermission(), *store_,
      [recorder](const std::optional<std::string>& uid) { recorder->selectInputDevice(uid); });
}

void SettingsBridge::startRecording(const DictationConfiguration& configuration) {
  // A selection failure propagates before recording starts; a start failure is kept as the capture
  // error and rethrown to the caller.
  selectInput(configuration);
  try {
    recorder_->start();
  } catch (...) {
    reportMicrophoneFailure(std::current_exception());
    throw;
  }
  reportMicrophoneStarted();
}

void SettingsBridge::reportMicrophoneStarted() {
  // A successful start clears the last capture error, so only permission or selection problems can
  // still show.
  captureError_ = nullptr;
  refreshMicrophoneStatus();
}

void SettingsBridge::reportMicrophoneFailure(std::exception_ptr error) {
  captureError_ = std::move(error);
  refreshMicrophoneStatus();
}

void SettingsBridge::refreshMicrophoneStatus() {
  // Priority order: missing permission, then a selection error, then the last capture error; with
  // permission granted, no selection error and a failed start, the status shows that start's error
  // description.
  if (recorder_->microphonePermission() != MicrophonePermissionStatus::granted) {
    runtime_.microphoneStatus.set(ServiceStatus::unavailable("Microphone access is required"));
  } else if (inputSelection_.selectionError()) {
    runtime_.microphoneStatus.set(
        ServiceStatus::error(platform::errorDescription(inputSelection_.selectionError())));
  } else if (captureError_) {
    runtime_.microphoneStatus.set(ServiceStatus::error(platform::errorDescription(captureError_)));
  } else {
    runtime_.microphoneStatus.set(ServiceStatus::ready("Granted"));
  }
}

void SettingsBridge::showOutput(const TextOutput::Result& result) {
  using Case = TextOutput::Result::Case;
  switch (result.kind()) {
    case Case::copiedToClipboard:
      // The result's reason() is appended after the fixed text.
      runtime_.outputStatus.set(ServiceStatus::ready("Copied to clipboard. " + result.reason()));
      return;
    case Case::insertedUsingAccessibility:
      runtime_.outputStatus.set(ServiceStatus::ready("Inserted into the original field"));
      return;
    case Case::pasteDispatched:
      runtime_.outputStatus.set(
          ServiceStatus::ready("Paste sent; use Copy last transcript if needed"));
      return;
    case Case::nothingToDeliver:
      runtime_.outputStatus.set(ServiceStatus::ready("No text to insert"));
      return;
    // Only an interrupted dictation shows as unavailable; each other case shows as ready.
    case Case::cancelled:
      runtime_.outputStatus.set(ServiceStatus::unavailable("Dictation interrupted"));
      return;
  }
}

// Files the core still needs, plus those queued in the cleanup coordinator, are kept from
// deletion; the set drops duplicates.
std::set<std::filesystem::path> SettingsBridge::protectedRecordings() const {
  std::set<std::filesystem::path> files = core_.protectedFiles();
  const auto pending = cleanupCoordinator_.pendingFileURLs();
  files.insert(pending.begin(), pending.end());
  return files;
}

std::int64_t SettingsBridge::deleteRecordings(SettingsStore::RetentionPolicy policy,
                                              const std::optional<std::filesystem::path>& file) {
  // A missing recordings folder means nothing to delete, and isBusy is not touched.
  if (!itemExists(recordingsDirectory())) return 0;
  runtime_.isBusy.set(true);
  // isBusy is restored from canMutate() rather than set to false, so a core that is busy for its
  // own reasons stays shown as busy.
  struct Finally {
    SettingsBridge& bridge;
    ~Finally() { bridge.runtime_.isBusy.set(!bridge.core_.canMutate()); }
  } finally{*this};
  const std::set<std::filesystem::path> protectedFiles = protectedRecordings();
  std::int64_t count = 0;
  // With a file, retention is applied to that file first, then a general cleanup runs over the
  // whole folder; the count is the sum of both deletions.
  if (file) {
    count += static_cast<std::int64_t>(
        store_->applyRetention(*file, recordingsDirectory(), protectedFiles, policy)
            .deleted.size());
  }
  count += static_cast<std::int64_t>(
      store_->cleanup(recordingsDirectory(), protectedFiles, std::nullopt, policy).deleted.size());
  return count;
}

void SettingsBridge::cleanup(const std::optional<std::filesystem::path>& afterTranscriptionOf,
                             std::optional<SettingsStore::RetentionPolicy> policy) {
  // Without an explicit policy, the store's current retention setting is used.
  const SettingsStore::RetentionPolicy chosen = policy.value_or(store_->retention());
  // The job may run only when the core allows changes and no preview is recording; otherwise it is
  // handed to the coordinator with canRun false.
  const bool canRun = core_.canMutate() && !recorder_->isPreviewing();
  cleanupCoordinator_.process(chosen, afterTranscriptionOf, canRun,
                              [this](SettingsStore::RetentionPolicy jobPolicy,
                                     const std::optional<std::filesystem::path>& file) {
                                return deleteRecordings(jobPolicy, file);
                              });
  const auto& outcome = cleanupCoordinator_.outcome();
  // With no outcome, the cleanup status is left as it was.
  if (!outcome) return;
  if (outcome->kind() == RecordingCleanupCoordinator::Outcome::Case::deleted) {
    runtime_.cleanupStatus.set(ServiceStatus::ready(
        fmt::format("Cleanup complete: {} recording(s) deleted", outcome->count())));
  } else {
    runtime_.cleanupStatus.set(ServiceStatus::error(outcome->message()));
  }
}

// Walks up from the recordings folder to the nearest existing item and checks that one; for a
// missing a/b/c where only a exists, it tests a.
void SettingsBridge::checkRecordingsFolder() {
  std::error_code error;
  std::filesystem::path folder = recordingsDirectory();
  // The recorder makes the missing folders below the nearest one that exists.
  while (std::filesystem::symlink_status(folder, error).type() ==
             std::filesystem::file_type::not_found &&
         folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  // A nearest item that is not a folder counts as unusable; the message names the full recordings
  // folder, not the ancestor that was tested.
  const bool usable =
      std::filesystem::is_directory(folder, error) && environment_.canWriteInFolder(folder);
  runtime_.recordingsFolderProblem.set(
      usable ? std::nullopt
             : std::optional<std::string>("Recordings cannot be saved in " +
                                          recordingsDirectory().string()));
}

void SettingsBridge::refresh() {
  // Every status is re-read from its service on each call.
  runtime_.isBusy.set(!core_.canMutate());
  runtime_.canRetryModelLoad.set(core_.canRetryModelLoad());
  runtime_.isPreviewing.set(recorder_->isPreviewing());
  refreshLoginStatus();
  runtime_.inputMonitoringStatus.set(
      hotkeys_->inputMonitoringPermission() == InputMonitoringStatus::granted
          ? ServiceStatus::ready("Granted")
          : ServiceStatus::unavailable("Input Monitoring is required for Fn in other apps"));
  refreshMicrophoneStatus();
  runtime_.accessibilityStatus.set(
      output_->isAccessibilityTrusted()
          ? ServiceStatus::ready("Granted")
          : ServiceStatus::unavailable(
                "Enable assistive technologies to allow automatic insertion"));
  std::vector<SettingsRuntimeModel::AudioDevice> devices;
  for (const auto& device : recorder_->inputDevices()) {
    devices.push_back({device.uid, device.name, true});
  }
  const std::string& preferred = store_->inputDeviceUID();
  const bool listed = std::any_of(devices.begin(), devices.end(), [&preferred](const auto& device) {
    return device.id == preferred;
  });
  // A preferred device that is no longer listed, other than the system default UID, is kept in the
  // list marked false, so the window can still show the current choice.
  if (preferred != SettingsStore::systemInputUID && !listed) {
    devices.push_back({preferred, "Selected microphone", false});
  }
  runtime_.audioDevices.set(std::move(devices));
}

void SettingsBridge::refreshLoginStatus() {
  loginCoordinator_.refresh();
  runtime_.launchAtLoginError.set(loginCoordinator_.actionError());
  // notRegistered and notFound both show as not registered; any status without its own case shows
  // a generic error.
  switch (loginCoordinator_.status().rawValue) {
    case LoginItemServiceStatus::notRegistered:
    case LoginItemServiceStatus::notFound:
      runtime_.launchAtLogin.set(LaunchAtLoginStatus::notRegistered());
      return;
    case LoginItemServiceStatus::enabled:
      runtime_.launchAtLogin.set(LaunchAtLoginStatus::enabled());
      return;
    case LoginItemServiceStatus::requiresApproval:
      runtime_.launchAtLogin.set(LaunchAtLoginStatus::requiresApproval());
      return;
    case LoginItemServiceStatus::foreignEntry:
      runtime_.launchAtLogin.set(LaunchAtLoginStatus::error(
          "Another autostart entry named quorvane.desktop exists; Quorvane leaves it alone"));
      return;
    case LoginItemServiceStatus::programMissing:
      runtime_.launchAtLogin.set(
          LaunchAtLoginStatus::error("The Quorvane program file cannot be found"));
      return;
    default:
      runtime_.launchAtLogin.set(LaunchAtLoginStatus::error("Unknown login item status"));
      return;
  }
}

void SettingsBridge::setLaunchAtLogin(bool enabled) {
  // Ignored while the core is busy or a preview runs.
  if (!core_.canMutate() || recorder_->isPreviewing()) return;
  loginCoordinator_.setEnabled(enabled);
  refreshLoginStatus();
}

void SettingsBridge::openPrivacy(SystemSettingsPane pane) {
  // The line under the buttons tells of this press only; the permission rows keep telling of
  // the permissions.
  if (pane == SystemSettingsPane::microphone) runtime_.soundSettingsProblem.set(std::nullopt);
  if (pane == SystemSettingsPane::accessibility) {
    runtime_.accessibilitySettingsProblem.set(std::nullopt);
  }
  std::weak_ptr<SettingsBridge> weak = weak_from_this();
  // The callback sets a not-found message for its pane; input monitoring has no problem line to
  // set.
  environment_.openSystemSettings(pane, [weak, pane] {
    auto self = weak.lock();
    if (!self) return;
    switch (pane) {
      case SystemSettingsPane::microphone:
        self->runtime_.soundSettingsProblem.set("No sound settings program was found.");
        break;
      case SystemSettingsPane::accessibility:
        self->runtime_.accessibilitySettingsProblem.set(
            "No accessibility settings program was found.");
        break;
      case SystemSettingsPane::loginItems:
        self->runtime_.launchAtLoginError.set("No file manager is available.");
        break;
      case SystemSettingsPane::inputMonitoring:
        break;
    }
  });
}

void SettingsBridge::startPreview() {
  // Does nothing if the core is busy or a preview already runs.
  if (!core_.canMutate() || recorder_->isPreviewing()) return;
  if (recorder_->microphonePermission() != MicrophonePermissionStatus::granted) {
    runtime_.microphoneStatus.set(ServiceStatus::unavailable(
        "Check that PulseAudio or PipeWire has an input before testing"));
    return;
  }
  try {
    // A selection failure is already shown by the Finally in selectInput, so it is swallowed here
    // and no preview starts.
    selectInput(DictationConfiguration(*store_));
  } catch (...) {
    return;  // the microphone status already shows it
  }
  try {
    recorder_->startPreview();
  } catch (...) {
    reportMicrophoneFailure(std::current_exception());
    return;
  }
  reportMicrophoneStarted();
  // Read back from the recorder rather than set to true.
  runtime_.isPreviewing.set(recorder_->isPreviewing());
}

void SettingsBridge::stopPreview() {
  // Called on section changes and on closing even when no preview runs; it always resets the flag
  // and the level to idle values.
  recorder_->stopPreview();
  runtime_.isPreviewing.set(false);
  runtime_.inputLevel.set(0);
}

void SettingsBridge::revealRecordings() {
  const std::filesystem::path& folder = recordingsDirectory();
  std::error_code error;
  const auto kind = std::filesystem::symlink_status(folder, error).type();
  // A missing folder is normal before the first dictation, so it is reported as ready, not as an
  // error.
  if (kind == std::filesystem::file_type::not_found) {
    runtime_.cleanupStatus.set(
        ServiceStatus::ready("The recordings folder is created after the first dictation"));
    return;
  }
  // Only a real folder goes to the desktop's opener: never a file or a link it would follow.
  if (error || kind != std::filesystem::file_type::directory) {
    runtime_.cleanupStatus.set(
        ServiceStatus::error(SettingsStore::RetentionError::invalidRecordingsDirectory().what()));
    return;
  }
  std::weak_ptr<SettingsBridge> weak = weak_from_this();
  // The callback reports that no file manager could open the folder.
  environment_.revealFolder(folder, [weak] {
    if (auto self = weak.lock()) {
      self->runtime_.cleanupStatus.set(ServiceStatus::error("No file manager is available."));
    }
  });
}

void SettingsBridge::deleteAll() {
  // Ignored while the core is busy or a preview runs; unlike deleteRecordings, failures are caught
  // here and shown as the cleanup status.
  if (!core_.canMutate() || recorder_->isPreviewing()) return;
  runtime_.isBusy.set(true);
  struct Finally {
    SettingsBridge& bridge;
    ~Finally() { bridge.runtime_.isBusy.set(!bridge.core_.canMutate()); }
  } finally{*this};
  if (!itemExists(recordingsDirectory())) {
    runtime_.cleanupStatus.set(ServiceStatus::ready("No recordings to delete"));
    return;
  }
  try {
    // The protected set is passed so files the core or a pending cleanup still needs survive.
    const auto result = store_->deleteAllRecordings(recordingsDirectory(), protectedRecordings());
    runtime_.cleanupStatus.set(
        ServiceStatus::ready(fmt::format("Deleted {} recording(s)", result.deleted.size())));
  } catch (...) {
    runtime_.cleanupStatus.set(
        ServiceStatus::error(RecordingCleanupCoordinator::describe(std::current_exception())));
  }
}

SettingsWindowActions SettingsBridge::windowActions() {
  std::weak_ptr<SettingsBridge> weak = weak_from_this();
  // Wraps each action so it captures only a weak pointer; once the bridge is gone, the window's
  // actions do nothing.
  auto with = [weak](auto action) {
    return [weak, action](auto... arguments) {
      if (auto self = weak.lock()) action(*self, arguments...);
    };
  };
  SettingsWindowActions actions;
  actions.setLaunchAtLogin = with([](SettingsBridge& self, bool on) { self.setLaunchAtLogin(on); });
  actions.openLoginItemsSettings =
      with([](SettingsBridge& self) { self.openPrivacy(SystemSettingsPane::loginItems); });
  actions.refreshPermissions = with([](SettingsBridge& self) {
    // The permission flow runs first, then a full refresh so the rows show its result.
    self.refreshPermissionFlow();
    self.refresh();
  });
  actions.openInputMonitoringSettings =
      with([](SettingsBridge& self) { self.openPrivacy(SystemSettingsPane::inputMonitoring); });
  actions.openMicrophoneSettings =
      with([](SettingsBridge& self) { self.openPrivacy(SystemSettingsPane::microphone); });
  actions.openAccessibilitySettings =
      with([](SettingsBridge& self) { self.openPrivacy(SystemSettingsPane::accessibility); });
  actions.startInputPreview = with([](SettingsBridge& self) { self.startPreview(); });
  actions.stopInputPreview = with([](SettingsBridge& self) { self.stopPreview(); });
  actions.revealRecordings = with([](SettingsBridge& self) { self.revealRecordings(); });
  actions.deleteAllRecordings = with([](SettingsBridge& self) { self.deleteAll(); });
  actions.retryModelLoad = with([](SettingsBridge& self) { self.core_.retryModelLoad(); });
  actions.showHistory = with([](SettingsBridge& self) { self.showHistory(); });
  actions.quit = with([](SettingsBridge& self) { self.quitApplication(); });
  actions.sectionChanged = with([](SettingsBridge& self, SettingsWindowSection section) {
    // Leaving the audio section stops any running microphone preview; every section change
    // refreshes.
    if (section != SettingsWindowSection::audio) self.stopPreview();
    self.refresh();
  });
  actions.close = with([](SettingsBridge& self) { self.stopPreview(); });
  return actions;
}

void SettingsBridge::show() {
  // Statuses are refreshed before the window is made or presented, so it opens with current
  // values.
  refresh();
  // The window is made once and reused; if makeWindow returns null, window_ stays null and the
  // next show() tries again.
  if (!window_) {
    std::weak_ptr<SettingsBridge> weak = weak_from_this();
    window_ = environment_.makeWindow({
        .store = store_,
        .runtime = &runtime_,
        .actions = windowActions(),
        .dictionary = dictionaryModel(),
        .snippets = snippetModel(),
        .windowWillClose =
            [weak] {
              if (auto self = weak.lock()) self->windowWillClose();
            },
    });
  }
  if (window_) window_->present();
}

void SettingsBridge::windowWillClose() {
  // On close: stop previewing, end the editing session, and drop any pending delete confirmation
  // in both editors.
  stopPreview();
  editingSession_->close();
  dictionaryModel()->cancelDeletion();
  snippetModel()->cancelDeletion();
}

std::shared_ptr<DictionaryEditorModel> SettingsBridge::dictionaryModel() {
  // Created on first use and then shared by every later caller, always over the same editing
  // session.
  if (!dictionaryModel_) {
    dictionaryModel_ = makeDictionaryEditorModel(environment_.tasks, editingSession_,
                                                 environment_.dictionaryStore);
  }
  return dictionaryModel_;
}

std::shared_ptr<SnippetEditorModel> SettingsBridge::snippetModel() {
  if (!snippetModel_) {
    snippetModel_ =
        makeSnippetEditorModel(environment_.tasks, editingSession_, environment_.snippetStore);
  }
  return snippetModel_;
}

}  // namespace quorvane
