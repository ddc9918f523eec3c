/*
 * Runs the launch, builds the settings, history, action-router and preparation collaborators on
 * first use, opens windows, and drives the tray menu's rows and status lines. Each lazily made
 * collaborator is created by its accessor the first time it is asked for, then cached in a member.
 * Callbacks handed to collaborators hold only a weak pointer to the delegate, so they do nothing
 * once it is gone. Menu state lives in `menu_`, and `changed()` announces each edit. Output status
 * is stored in the settings runtime model, and setOutputStatus also mirrors it into the menu's
 * output row.
 */
#include "app/shell/AppDelegate.h"

#include <utility>

#include "app/dictation/AppLogger.h"
#include "app/dictation/DictationErrorText.h"

// The launch, the collaborators made on first use, the windows and the tray menu; the other
// concerns of the delegate have files of their own (see AppDelegate.h).
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using Row = StatusMenuModel::Row;

// Marks an output status as a recordings-folder problem, so checkRecordingsFolder can clear only
// that kind of status once the folder is fine.
constexpr std::string_view recordingsProblemLead = "Recordings cannot be saved in ";

}  // namespace

const platform::Logger& AppDelegate::logger() {
  return appLogger();
}

std::shared_ptr<AppDelegate> AppDelegate::create(Collaborators collaborators, Shell shell) {
  // The delegate is made shared-owned here, which lets its callbacks use `weak_from_this`.
  return std::make_shared<AppDelegate>(Passkey{}, std::move(collaborators), std::move(shell));
}

// `hotkeys_` and `shortcuts_` are both built from the same hotkeys collaborator.
AppDelegate::AppDelegate(Passkey, Collaborators collaborators, Shell shell)
    : collaborators_(std::move(collaborators)),
      shell_(std::move(shell)),
      feedbackController_(collaborators_.feedbackController),
      session_(std::make_shared<DictationWorkCoordinator>(collaborators_.clock)),
      hotkeys_(collaborators_.hotkeys),
      shortcuts_(collaborators_.hotkeys),
      recorder_(collaborators_.recorder),
      output_(collaborators_.output) {}

// Pending tasks are cancelled so none of them runs against a delegate being destroyed.
AppDelegate::~AppDelegate() {
  elapsedTask_.cancel();
  transcriptionTask_.cancel();
  flashRestore_.cancel();
}

// MARK: - Lazily made collaborators

const std::shared_ptr<SettingsBridge>& AppDelegate::settings() {
  if (settings_) return settings_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // If the delegate is gone, canMutate and canRetryModelLoad answer false, protectedFiles is
  // empty, and a retry does nothing.
  SettingsBridge::CoreQueries core{
      .canMutate =
          [weak] {
            auto self = weak.lock();
            // Calling `preparation()` here may create the preparation coordinator on first use.
            return self && self->preparation()->canApplySettings();
          },
      .protectedFiles =
          [weak] {
            auto self = weak.lock();
            return self ? self->session_->protectedFileURLs() : std::set<std::filesystem::path>{};
          },
      .canRetryModelLoad =
          [weak] {
            auto self = weak.lock();
            return self && self->canRetryModelLoad();
          },
      .retryModelLoad =
          [weak] {
            if (auto self = weak.lock()) self->requestModelLoadRetry();
          },
  };
  settings_ = collaborators_.makeSettings(std::move(core));
  return settings_;
}

const std::shared_ptr<HistoryStore::WritePermission>& AppDelegate::historyWritePermission() {
  if (!historyWritePermission_) {
    // Starts from the stored preference; later changes arrive through the subscription made at
    // launch.
    historyWritePermission_ = std::make_shared<HistoryStore::WritePermission>(
        settings()->store().saveTranscriptHistory());
  }
  return historyWritePermission_;
}

const std::shared_ptr<HistoryCoordinator>& AppDelegate::history() {
  if (history_) return history_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Reads the preference on each call, so the coordinator follows later toggles.
  auto isEnabled = [weak] {
    auto self = weak.lock();
    return self && self->settings()->store().saveTranscriptHistory();
  };
  history_ = HistoryCoordinator::create(settings()->recordingsDirectory(), isEnabled,
                                        historyWritePermission(), collaborators_.openHistoryStore);
  return history_;
}

const std::shared_ptr<DictationActionRouter>& AppDelegate::actions() {
  if (actions_) return actions_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  actions_ = std::make_shared<DictationActionRouter>(
      session_, shell_.installEscape, shell_.removeEscape,
      [weak](DictationActionRouter::Feedback feedback) {
        if (auto self = weak.lock()) self->showShellFeedback(feedback);
      },
      [weak](platform::Uuid) {
        auto self = weak.lock();
        if (!self) return;
        self->recorder_->cancel();
        self->output_->cancel();
        self->capturedTarget_.reset();
        self->setListening(false);
        self->setOutputStatus(ServiceStatus::unavailable("Dictation cancelled"));
        self->settings()->refresh();
        self->applySettingsWhenIdle(true);
      });
  return actions_;
}

const std::shared_ptr<DictationPreparationCoordinator>& AppDelegate::preparation() {
  if (preparation_) return preparation_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The router is made first because the preparation coordinator is built over it.
  auto& router = actions();
  preparation_ = std::make_shared<DictationPreparationCoordinator>(
      collaborators_.tasks, session_, router, collaborators_.snapshot,
      [weak] {
        auto self = weak.lock();
        // A missing delegate counts as previewing, so preparation treats it as busy.
        return !self || self->recorder_->isPreviewing();
      },
      [weak] {
        auto self = weak.lock();
        // Dictation is allowed only with no suspension reasons and with both microphone and
        // input-monitoring permissions granted.
        return self && self->suspensionReasons_.empty() &&
               self->recorder_->microphonePermission() == MicrophonePermissionStatus::granted &&
               self->hotkeys_->inputMonitoringPermission() == InputMonitoringStatus::granted;
      },
      shell_.installEscape, shell_.removeEscape,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->settings()->refresh();
        self->refreshHandsFreeControls();
        // Settings are reapplied only when they may be applied, nothing suspends dictation, and no
        // test runs.
        if (self->preparation()->canApplySettings() && self->suspensionReasons_.empty() &&
            !self->recorder_->isPreviewing()) {
          self->applySettingsWhenIdle(true);
        }
      },
      [weak](DictationActionRouter::Feedback feedback) {
        if (auto self = weak.lock()) self->showShellFeedback(feedback);
      });
  return preparation_;
}

// MARK: - Launch and windows

void AppDelegate::applicationDidFinishLaunching() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The settings and recorder callbacks are wired before push-to-talk starts, the settings are
  // applied, the folder is checked and the model load is spawned.
  observeLifecycle();
  historyPreferenceObservation_ =
      settings()->store().saveTranscriptHistoryPublisher().subscribe([weak](const bool& enabled) {
        if (auto self = weak.lock()) self->historyWritePermission()->setEnabled(enabled);
      });
  settings()->onConfigurationChanged = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->historyModel()->announceChange();
    self->applySettingsWhenIdle(true);
    self->checkRecordingsFolder();
  };
  settings()->onInputLevel = [weak](float level) {
    if (auto self = weak.lock()) self->feedbackController_->updateLevel(level);
  };
  settings()->refreshPermissionFlow = [weak] {
    if (auto self = weak.lock()) self->permissions()->refresh(false);
  };
  settings()->showHistory = [weak] {
    if (auto self = weak.lock()) self->showHistory();
  };
  historyObservation_ =
      history()->status().subscribe([weak](const HistoryCoordinator::Status& status) {
        auto self = weak.lock();
        if (!self) return;
        auto& line = self->settings()->runtime().historyStatus;
        switch (status.kind()) {
          case HistoryCoordinator::Status::Case::saved:
            line.set("Transcript saved locally");
            break;
          case HistoryCoordinator::Status::Case::unavailable:
            line.set(status.message());
            break;
          case HistoryCoordinator::Status::Case::disabled:
            line.set("Saving history is off");
            break;
          // Other status cases leave the history line unchanged.
          default:
            break;
        }
      });
  settings()->runtime().modelName.set(DaziviziTranscriber::defaultModelName());
  recorder_->onCaptureEnded = [weak] {
    auto self = weak.lock();
    if (!self) return;
    (void)self->actions()->captureEnded();
    self->setListening(false);
    self->settings()->refresh();
  };
  recorder_->onAutomaticStop = [weak](RecordingOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    const auto id = self->session_->workIdentifier();
    // An automatic stop with no current work identifier is ignored.
    if (!id) return;
    self->setListening(false);
    self->handleRecordingResult(outcome, *id);
  };
  // An input that comes back (a headset reconnected) brings push-to-talk back without waiting
  // for the menu to open; one that goes is shown at once.
  recorder_->observeMicrophonePermission([weak] {
    if (auto self = weak.lock()) self->permissions()->refresh(false);
  });
  bootstrapPushToTalk();
  applySettingsWhenIdle(true);
  checkRecordingsFolder();
  spawn(collaborators_.tasks, loadTranscriptionModel(weak));
}

void AppDelegate::showSettings() {
  // Refreshed first so the window opens on current values.
  settings()->refresh();
  shell_.showSettingsWindow();
}

const std::shared_ptr<HistoryViewModel>& AppDelegate::historyModel() {
  if (historyModel_) return historyModel_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto isEnabled = [weak] {
    auto self = weak.lock();
    return self && self->settings()->store().saveTranscriptHistory();
  };
  HistoryViewModel::Retry retry = [weak](std::filesystem::path file) {
    return runHistoryRetry(weak, std::move(file));
  };
  HistoryViewModel::Services services;
  // A supplied services factory takes precedence; otherwise only the task environment is set.
  if (collaborators_.makeHistoryServices) {
    services = collaborators_.makeHistoryServices();
  } else {
    services.environment = collaborators_.tasks;
  }
  historyModel_ = HistoryViewModel::create(std::move(services), collaborators_.openHistoryStore,
                                           settings()->recordingsDirectory(), isEnabled,
                                           historyWritePermission(), {}, {}, std::move(retry));
  return historyModel_;
}

void AppDelegate::showHistory() {
  auto model = historyModel();
  shell_.showHistoryWindow();
  // The window is shown before the reload's work is started through the model.
  model->start(model->reload());
}

// MARK: - Tray menu

void AppDelegate::changed() {
  menuChanged_.emit();
}

std::optional<TextOutput::Target> AppDelegate::captureTarget() {
  return output_->captureTarget();
}

void AppDelegate::statusButtonHovered() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Hover and click both let preparation capture the focused target through a callback that yields
  // nothing once the delegate is gone.
  preparation()->statusButtonPressed([weak]() -> std::optional<TextOutput::Target> {
    auto self = weak.lock();
    return self ? self->captureTarget() : std::nullopt;
  });
}

void AppDelegate::statusButtonClicked() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  preparation()->menuWillOpen([weak]() -> std::optional<TextOutput::Target> {
    auto self = weak.lock();
    return self ? self->captureTarget() : std::nullopt;
  });
}

void AppDelegate::menuWillOpen() {
  // Permissions, settings, transcriber and hands-free state are refreshed before the change is
  // announced, so the menu draws current titles.
  statusButtonClicked();
  permissions()->refresh(false);
  settings()->refresh();
  refreshTranscriberStatus();
  refreshHandsFreeControls();
  changed();
}

void AppDelegate::menuDidClose() {
  preparation()->menuDidClose();
}

void AppDelegate::activate(Row row) {
  switch (row) {
    case Row::handsFree:
      // The controls are refreshed before `menu_` is checked, so a stale enabled flag does not
      // trigger the action.
      refreshHandsFreeControls();
      if (menu_.handsFreeEnabled) toggleHandsFreeFromMenu();
      break;
    case Row::cancelDictation:
      refreshHandsFreeControls();
      if (menu_.cancelEnabled) cancelHandsFree();
      break;
    case Row::openInputMonitoringSettings:
      settings()->openPrivacy(SettingsBridge::SystemSettingsPane::inputMonitoring);
      break;
    case Row::openMicrophoneSettings:
      // While its title asks to allow the microphone, the row starts the setup; otherwise it opens
      // the privacy pane.
      if (menu_.microphoneRowTitle() == allowMicrophoneTitle) {
        requestMicrophoneSetup();
      } else {
        settings()->openPrivacy(SettingsBridge::SystemSettingsPane::microphone);
      }
      break;
    case Row::retryModelLoad:
      if (canRetryModelLoad()) requestModelLoadRetry();
      break;
    case Row::lastTranscript:
      copyLastTranscript();
      break;
    case Row::lastRecording:
      revealLastRecording();
      break;
    case Row::history:
      showHistory();
      break;
    case Row::settings:
      showSettings();
      break;
    default:
      break;
  }
}

void AppDelegate::setOutputStatus(ServiceStatus status) {
  settings()->runtime().outputStatus.set(std::move(status));
  showOutputRow();
}

void AppDelegate::showOutputRow() {
  // The transcription row already says that no speech was heard.
  const auto& status = settings()->runtime().outputStatus.get();
  // Two ready statuses collapse to "Output: ready". For example, ready("Ready") shows "Output:
  // ready", while an error status shows its own summary.
  const bool idle = status == ServiceStatus::ready("Ready") ||
                    status == ServiceStatus::ready(std::string(noSpeechText));
  menu_.outputTitle = idle ? "Output: ready" : status.summary();
  changed();
}

void AppDelegate::updateLastTranscriptItem(const std::string& text) {
  menu_.showLastTranscript(text);
  changed();
}

void AppDelegate::copyLastTranscript() {
  const auto& text = menu_.lastTranscript();
  // Does nothing without a last transcript or a pasteboard.
  if (!text || !shell_.pasteboard) return;
  // A hidden transcript was meant for a secure field: clipboard managers must not keep it.
  if (menu_.isLastTranscriptHidden()) {
    shell_.pasteboard->writeSecretText(*text);
  } else {
    shell_.pasteboard->writeText(*text);
  }
  setOutputStatus(ServiceStatus::ready("Last transcript copied to clipboard"));
}

void AppDelegate::revealLastRecording() {
  if (const auto& file = menu_.lastRecordingFile()) shell_.revealFile(*file);
}

void AppDelegate::checkRecordingsFolder() {
  settings()->checkRecordingsFolder();
  const auto& problem = settings()->runtime().recordingsFolderProblem.get();
  if (problem) {
    setOutputStatus(ServiceStatus::error(*problem));
  } else if (settings()->runtime().outputStatus.get().text.starts_with(recordingsProblemLead)) {
    setOutputStatus(ServiceStatus::ready("Ready"));
  }
}

void AppDelegate::showUnsavedRecording() {
  // Rechecks the folder so the message names the current problem, falling back to the generic
  // write-failure text. Unlike setOutputStatus, this leaves the menu's output row as it was.
  settings()->checkRecordingsFolder();
  const auto& problem = settings()->runtime().recordingsFolderProblem.get();
  settings()->runtime().outputStatus.set(
      ServiceStatus::error(problem ? *problem : userFacingText(RecorderError::fileWriteFailed())));
}

void AppDelegate::showDesktopUnavailable(std::string text) {
  setOutputStatus(ServiceStatus::error(std::move(text)));
}

}  // namespace quorvane
