#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/dictation/DictationActionRouter.h"
#include "app/dictation/DictationPreparationCoordinator.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/EscapeMonitorCallbacks.h"
#include "app/dictation/LifecycleEvents.h"
#include "app/dictation/ModelLoadCoordinator.h"
#include "app/dictation/PermissionCoordinator.h"
#include "app/dictation/StatusMenuModel.h"
#include "app/dictation/TranscriptionFeedback.h"
#include "app/history/HistoryCoordinator.h"
#include "app/history/HistoryViewModel.h"
#include "app/settings/SettingsBridge.h"
#include "app/shell/ShortcutRegistrations.h"
#include "modules/feedback/DictationFeedbackController.h"
#include "modules/history/HistoryStore.h"
#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/output/TextOutput.h"
#include "modules/recorder/Recorder.h"
#include "modules/transcriber/DaziviziTranscriber.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Pasteboard.h"
#include "platform/foundation/Signal.h"
#include "platform/foundation/Task.h"

namespace platform {
class Logger;
}  // namespace platform

namespace quorvane {

// The owner of every long-lived collaborator of the dictation core and the driver of one
// dictation from the trigger to the hand-off of the recording, the transcription and delivery
// after it, and the tray menu's model. The desktop (tray, key monitors, windows, file manager,
// clipboard) reaches it through Shell; the Qt assembly fills that in, the tests fake it.
// Main-thread object owned by a shared_ptr; every callback it hands out holds it weakly.
// Its definitions are split by concern, one file each, as marked below.
class AppDelegate final : public std::enable_shared_from_this<AppDelegate> {
 public:
  // The collaborators made with the delegate.
  struct Collaborators {
    platform::TaskEnvironment tasks;
    std::shared_ptr<const platform::Clock> clock;
    std::shared_ptr<HotkeyRegistry> hotkeys;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<TextOutput> output;
    std::shared_ptr<DictationFeedbackController> feedbackController;
    // Makes the overlay controller again when its position or sounds changed; empty keeps the
    // first one.
    std::function<std::shared_ptr<DictationFeedbackController>(FeedbackPosition, bool)>
        makeFeedbackController;
    // Sleep, display sleep, session switches and the screen lock; none: nothing is observed.
    std::shared_ptr<LifecycleEventSource> lifecycle;
    // The History window model's desktop services, made with the model.
    std::function<HistoryViewModel::Services()> makeHistoryServices;
    // Made on first use: the settings bridge over the core's answers, and the transcriber.
    std::function<std::shared_ptr<SettingsBridge>(SettingsBridge::CoreQueries)> makeSettings;
    std::function<std::shared_ptr<DaziviziTranscriber>()> makeTranscriber;
    // Empty: the history database at its default place.
    HistoryCoordinator::OpenStore openHistoryStore;
    // Empty: the personalization snapshot from the default dictionary and snippet stores.
    DictationPreparationCoordinator::SnapshotSource snapshot;
  };

  // Where the core meets the desktop.
  struct Shell {
    InstallEscapeMonitor installEscape = [](std::function<void()>) { return nullptr; };
    RemoveEscapeMonitor removeEscape = [](EscapeMonitorToken) {};
    std::function<void(const std::filesystem::path&)> revealFile = [](const auto&) {};
    std::shared_ptr<platform::Pasteboard> pasteboard;
    // The windows, which their own owners build.
    std::function<void()> showSettingsWindow = [] {};
    std::function<void()> showHistoryWindow = [] {};
  };

  static std::shared_ptr<AppDelegate> create(Collaborators collaborators, Shell shell);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;
  ~AppDelegate();

  // MARK: Launch, windows, lazily made collaborators and the tray menu (AppDelegate.cpp)

  // The launch sequence: the settings bridge, history and recorder hooks, the settings held
  // back, and the model load in a task.
  void applicationDidFinishLaunching();

  // Windows.
  void showSettings();
  void showHistory();

  // The tray menu. The model changes only through the operations below; `menuChanged` is
  // announced after each change so the tray can redraw its icon.
  const StatusMenuModel& menu() const { return menu_; }
  platform::Signal<>& menuChanged() { return menuChanged_; }
  // The pointer moved over the tray icon, or it was clicked: capture the focused target.
  void statusButtonHovered();
  void statusButtonClicked();
  void menuWillOpen();
  void menuDidClose();
  // A row was chosen.
  void activate(StatusMenuModel::Row row);
  void updateLastTranscriptItem(const std::string& text);
  void copyLastTranscript();
  void revealLastRecording();
  // A recordings folder that cannot be written is the output row's error, found before any
  // dictation is lost to it: at launch and whenever the settings change.
  void checkRecordingsFolder();
  // A dictation whose recording could not be written was delivered from memory: the output
  // status says why the recording was not kept.
  void showUnsavedRecording();
  // The desktop has no program for a command of the menu: `text` is the output row's error.
  void showDesktopUnavailable(std::string text);

  // Lazily made collaborators (the transcriber in AppDelegateModelLoad.cpp, the permission
  // coordinator in AppDelegatePermissions.cpp).
  const std::shared_ptr<SettingsBridge>& settings();
  const std::shared_ptr<HistoryCoordinator>& history();
  const std::shared_ptr<HistoryViewModel>& historyModel();
  const std::shared_ptr<HistoryStore::WritePermission>& historyWritePermission();
  const std::shared_ptr<DaziviziTranscriber>& transcriber();
  const std::shared_ptr<DictationActionRouter>& actions();
  const std::shared_ptr<DictationPreparationCoordinator>& preparation();

  const std::shared_ptr<DictationWorkCoordinator>& session() const { return session_; }
  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
  const std::shared_ptr<DictationFeedbackController>& feedbackController() const {
    return feedbackController_;
  }
  const TranscriptionFeedback& transcriptionFeedback() const { return transcriptionFeedback_; }

  // MARK: Dictation control (AppDelegateDictationControl.cpp)

  void handlePress();
  void handleRelease();
  // Another key went down while the Fn key was held: the hold is one of the user's key
  // combinations, so its dictation is dropped without a trace.
  void handleChord();
  void toggleHandsFree(bool fromMenu = false);
  void toggleHandsFreeFromMenu() { toggleHandsFree(true); }
  void cancelHandsFree();
  void cancelPreparation();
  void refreshHandsFreeControls();
  void setListening(bool listening);
  void flashFailure(const std::exception& error);

  // MARK: The transcription run and delivery (AppDelegateTranscription.cpp)

  // Re-transcribes a kept recording for the History window: the texts, or CancellationError
  // when refused or overtaken, or the transcriber's error.
  platform::Task<HistoryViewModel::RetryTranscript> retryHistoryRecording(
      std::filesystem::path fileURL);

  // MARK: Permissions and shortcuts (AppDelegatePermissions.cpp)

  void bootstrapPushToTalk();
  void requestMicrophoneSetup();
  const std::shared_ptr<PermissionCoordinator>& permissions();
  const std::optional<HotkeyRegistry::RegistrationToken>& pushToTalkToken() const {
    return shortcuts_.pushToTalkToken();
  }
  const std::optional<HotkeyRegistry::RegistrationToken>& handsFreeToken() const {
    return shortcuts_.handsFreeToken();
  }
  const std::optional<SettingsStore::ShortcutPreset>& registeredShortcut() const {
    return shortcuts_.registeredShortcut();
  }

  // MARK: Model load and retry (AppDelegateModelLoad.cpp)

  bool canRetryModelLoad();
  void requestModelLoadRetry();
  void refreshTranscriberStatus();

  // MARK: Lifecycle and suspension (AppDelegateLifecycle.cpp)

  // The process is ending: nothing may start, and a recording in progress is discarded so that
  // no partial file is left behind.
  void applicationWillTerminate();
  // The application became the active one, or another one did.
  void applicationDidBecomeActive();
  void applicationDidResignActive();

  // Suspension: while any reason ("sleep", "display", "session", "lock", "termination") is set
  // no shortcut is registered and nothing is prepared, recorded, transcribed or delivered.
  void handleLifecycleEvent(LifecycleEvent event);
  void suspend(const std::string& reason);
  void resume(const std::string& reason);
  std::set<std::string>& suspensionReasons() { return suspensionReasons_; }

  // MARK: Settings applied when idle (AppDelegateIdleSettings.cpp)

  // Held back until nothing is in flight.
  void applySettingsWhenIdle(bool runCleanup);

  // The lines the core writes, all under this prefix.
  static constexpr std::string_view recorderStartFailedLine = "[app] recorder.start failed: ";
  static constexpr std::string_view recorderStopFailedLine = "[app] recorder.stop failed: ";

  struct Passkey {
    explicit Passkey() = default;
  };
  AppDelegate(Passkey, Collaborators collaborators, Shell shell);

 private:
  // AppDelegate.cpp
  void setOutputStatus(SettingsRuntimeModel::ServiceStatus status);
  void showOutputRow();
  std::optional<TextOutput::Target> captureTarget();
  void changed();
  // The one logger of the delegate's files.
  static const platform::Logger& logger();
  // Texts more than one of the delegate's files show.
  static constexpr std::string_view noSpeechText = "No speech detected";
  static constexpr std::string_view modelUnavailableLead = "Transcription unavailable: ";
  static constexpr std::string_view allowMicrophoneTitle = "Allow Microphone…";

  // AppDelegateDictationControl.cpp
  void prepareRecording(DictationMode mode, bool fromMenu);
  void startRecording(const platform::Uuid& id, const DictationConfiguration& configuration,
                      std::optional<TextOutput::Target> target);
  void stopRecording(const platform::Uuid& id);
  void handleRecordingResult(const RecordingOutcome& outcome, const platform::Uuid& sessionID);
  void showShellFeedback(DictationActionRouter::Feedback feedback);
  static platform::Task<void> runElapsedTicker(std::weak_ptr<AppDelegate> owner,
                                               platform::Duration start,
                                               std::optional<platform::Uuid> id);

  // AppDelegateTranscription.cpp
  static platform::Task<void> runTranscription(std::weak_ptr<AppDelegate> owner,
                                               std::filesystem::path fileURL,
                                               platform::Uuid sessionID,
                                               std::shared_ptr<const std::vector<float>> samples);
  static platform::Task<TextOutput::Result> deliver(std::weak_ptr<AppDelegate> owner,
                                                    std::string text,
                                                    std::optional<TextOutput::Target> target,
                                                    TextOutput::Mode mode);
  // The end of every transcription run.
  void finishTranscription(const platform::Uuid& sessionID, const std::filesystem::path& fileURL,
                           const std::optional<DictationConfiguration>& configuration,
                           bool transcribed);
  // The recording held no audio at all: the same ending as a transcript without speech.
  void endWithoutSpeech(const platform::Uuid& sessionID);
  void showTranscriptionFailure(std::exception_ptr failure, const std::filesystem::path& fileURL);
  void showPersonalizationWarning(const std::optional<std::string>& warning);
  // The History window's retry for a delegate that may be gone by then.
  static platform::Task<HistoryViewModel::RetryTranscript> runHistoryRetry(
      std::weak_ptr<AppDelegate> owner, std::filesystem::path fileURL);
  void finishHistoryRetry(const platform::Uuid& id);
  // What the log says of a failure.
  static std::string describe(const std::exception_ptr& failure);

  // AppDelegatePermissions.cpp
  void applyPermissionStatus(PermissionCoordinator::Status status);
  void registerFnPushToTalk();
  void registerHandsFreeShortcut();
  void clearPermissionActions();
  void showInputMonitoringDeniedState();
  void showMicrophoneNeededState();

  // AppDelegateModelLoad.cpp
  void refreshModelRetryAvailability();
  static platform::Task<void> loadTranscriptionModel(std::weak_ptr<AppDelegate> owner);
  static platform::Task<void> retryTranscriptionModel(std::weak_ptr<AppDelegate> owner);
  // The retry itself, run once the model load coordinator admits it.
  static platform::Task<void> reloadTranscriptionModel(std::weak_ptr<AppDelegate> owner);

  // AppDelegateLifecycle.cpp
  void observeLifecycle();

  Collaborators collaborators_;
  Shell shell_;
  StatusMenuModel menu_;
  platform::Signal<> menuChanged_;
  std::shared_ptr<DictationFeedbackController> feedbackController_;
  platform::TaskHandle elapsedTask_;
  std::int64_t statusFlashGeneration_ = 0;
  platform::TimerHandle flashRestore_;
  std::shared_ptr<DictationWorkCoordinator> session_;
  TranscriptionFeedback transcriptionFeedback_;
  platform::TaskHandle transcriptionTask_;
  std::set<std::string> suspensionReasons_;
  std::shared_ptr<HotkeyRegistry> hotkeys_;
  ShortcutRegistrations shortcuts_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<TextOutput> output_;
  std::optional<TextOutput::Target> capturedTarget_;
  // What the output status and the transcription row showed before the recording began, for a
  // dropped push-to-talk hold to put back.
  std::optional<std::pair<SettingsRuntimeModel::ServiceStatus, TranscriptionFeedback>>
      shownBeforeRecording_;
  platform::Subscription historyObservation_;
  platform::Subscription historyPreferenceObservation_;
  std::shared_ptr<HistoryStore::WritePermission> historyWritePermission_;
  std::shared_ptr<HistoryCoordinator> history_;
  std::shared_ptr<SettingsBridge> settings_;
  std::shared_ptr<DaziviziTranscriber> transcriber_;
  std::shared_ptr<DictationActionRouter> actions_;
  std::shared_ptr<DictationPreparationCoordinator> preparation_;
  // The last set-up step written to the log, so each shows once.
  std::string loggedModelProgress_;
  std::shared_ptr<ModelLoadCoordinator> modelLoadCoordinator_ =
      std::make_shared<ModelLoadCoordinator>();
  std::shared_ptr<PermissionCoordinator> permissions_;
  std::optional<std::pair<FeedbackPosition, bool>> feedbackConfiguration_;
  std::shared_ptr<HistoryViewModel> historyModel_;
};

}  // namespace quorvane
