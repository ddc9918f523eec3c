/*
 * Push-to-talk press, release and chord, and the hands-free toggle, all go through the preparation
 * coordinator, whose start callback calls startRecording. A stop hands the recorder's outcome to
 * handleRecordingResult, which either spawns the transcription task or ends the session.
 * setListening and flashFailure both bump statusFlashGeneration_, so a later call turns an earlier
 * flash's pending restore into a no-op. Every deferred callback holds the delegate weakly and does
 * nothing once it is gone.
 */
#include "app/shell/AppDelegate.h"

#include <chrono>
#include <utility>

#include "app/dictation/DictationErrorText.h"
#include "app/dictation/DictationFeedbackPresentation.h"
#include "modules/hotkey/ShortcutNames.h"
#include "platform/foundation/Logger.h"

// The dictation from the trigger to the hand-off of the recording: push-to-talk and hands-free,
// the recorder's start and stop, and the tray's listening state while it runs.
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using FeedbackState = DictationFeedbackController::State;

// Output status shown when the router answers a hands-free request with busy feedback.
constexpr std::string_view handsFreeBusyText =
    "Hands-free unavailable: finish current work or microphone test; check Input Monitoring if "
    "idle";
constexpr std::string_view handsFreeNeedsAccessText =
    "Hands-free requires Microphone and Input Monitoring access";
// How long a failure stays in the status title before flashFailure's restore puts the idle title
// back.
constexpr auto flashDuration = std::chrono::seconds(3);
constexpr std::string_view recordingFailedTitle =
    "Recording failed — see the log (standard error or journalctl --user)";

// The recorder's answer to a stop that captured nothing at all.
bool isEmptyRecording(const RecorderError& error) {
  // Both the kind and this exact detail text must match; any other fileWriteFailed goes on to the
  // unsaved-samples or failure path.
  return error.kind() == RecorderError::Case::fileWriteFailed &&
         error.detail() == "no samples to write";
}

}  // namespace

void AppDelegate::handlePress() {
  prepareRecording(DictationMode::pushToTalk, false);
}

void AppDelegate::handleRelease() {
  // Only a push-to-talk hold yields an id. If the recorder is not running yet, nothing is stopped
  // here.
  const auto id = preparation()->releasePushToTalk();
  if (id && recorder_->isRecording()) stopRecording(*id);
}

void AppDelegate::handleChord() {
  // No id means there is no push-to-talk dictation to drop, so the chord is ignored.
  const auto id = preparation()->discardPushToTalk();
  if (!id) return;
  // Right Control stands in for Fn, and Right Control + C is the user's copy: the recording is
  // dropped unwritten, and nothing is transcribed, delivered, recorded or shown for it.
  elapsedTask_.cancel();
  // Cancelled and cleared before the overlay is hidden, so no tick can show it again.
  elapsedTask_ = {};
  recorder_->cancel();
  output_->cancel();
  capturedTarget_.reset();
  feedbackController_->hide();
  // std::exchange empties the saved pair, so it is restored at most once per recording.
  if (auto shown = std::exchange(shownBeforeRecording_, std::nullopt)) {
    transcriptionFeedback_ = std::move(shown->second);
    setOutputStatus(std::move(shown->first));
  }
  setListening(false);
  settings()->refresh();
  refreshTranscriberStatus();
  // Settings held back while the dictation was in flight are applied now.
  applySettingsWhenIdle(true);
}

void AppDelegate::prepareRecording(DictationMode mode, bool fromMenu) {
  DictationConfiguration configuration(settings()->store());
  // The preparation callbacks hold the delegate weakly, so a pending preparation does not keep it
  // alive.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  (void)preparation()->prepare(
      mode, std::move(configuration), fromMenu,
      [weak]() -> std::optional<TextOutput::Target> {
        auto self = weak.lock();
        // The target is captured when preparation asks for it. A delegate that is gone gives no
        // target.
        return self ? self->captureTarget() : std::nullopt;
      },
      [weak](platform::Uuid id, DictationConfiguration prepared,
             std::optional<TextOutput::Target> target) {
        if (auto self = weak.lock()) self->startRecording(id, prepared, std::move(target));
      });
}

void AppDelegate::toggleHandsFree(bool fromMenu) {
  // A toggle while hands-free is still preparing cancels that preparation instead of starting a
  // second one.
  if (preparation()->mode() == DictationMode::handsFree) {
    cancelPreparation();
    preparation()->discardMenuTarget();
    return;
  }
  // A hands-free start is refused while any suspension reason is set or either permission is
  // missing. Every return path drops the menu target.
  if (!suspensionReasons_.empty() ||
      recorder_->microphonePermission() != MicrophonePermissionStatus::granted ||
      hotkeys_->inputMonitoringPermission() != InputMonitoringStatus::granted) {
    setOutputStatus(ServiceStatus::unavailable(std::string(handsFreeNeedsAccessText)));
    preparation()->discardMenuTarget();
    return;
  }
  if (session_->isBusy()) {
    const auto decision =
        actions()->toggle(DictationConfiguration(settings()->store()), recorder_->isPreviewing());
    // When busy, the router decides. Only a stop decision that carries an id stops the recorder.
    if (decision.kind == HandsFreeCoordinator::ToggleDecision::Case::stop && decision.id) {
      stopRecording(*decision.id);
    }
  } else {
    prepareRecording(DictationMode::handsFree, fromMenu);
  }
  refreshHandsFreeControls();
  preparation()->discardMenuTarget();
}

void AppDelegate::cancelHandsFree() {
  // Only a hands-free preparation is cancelled; a push-to-talk preparation is left running.
  if (preparation()->mode() == DictationMode::handsFree) cancelPreparation();
  actions()->cancelHandsFree();
  refreshHandsFreeControls();
}

void AppDelegate::cancelPreparation() {
  preparation()->cancel();
}

void AppDelegate::startRecording(const platform::Uuid& id,
                                 const DictationConfiguration& configuration,
                                 std::optional<TextOutput::Target> target) {
  // Taken before anything below changes, so a chord that drops this recording can restore what was
  // shown.
  shownBeforeRecording_.emplace(settings()->runtime().outputStatus.get(), transcriptionFeedback_);
  transcriptionFeedback_.begin();
  menu_.transcriberTitle = "Transcription: listening…";
  setOutputStatus(ServiceStatus::working("Waiting for dictation…"));
  capturedTarget_ = std::move(target);
  settings()->refresh();
  setListening(true);
  try {
    // If the start throws, everything done above is undone: the router marks the id failed, the
    // target and output are cleared, and listening ends before the failure flash.
    settings()->startRecording(configuration);
  } catch (const std::exception& error) {
    actions()->failed(id);
    capturedTarget_.reset();
    output_->cancel();
    settings()->refresh();
    setListening(false);
    logger().error(std::string(recorderStartFailedLine) + error.what());
    flashFailure(error);
  }
}

void AppDelegate::stopRecording(const platform::Uuid& id) {
  // The tray leaves the listening state at once, before the recorder reports back.
  setListening(false);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  recorder_->stop([weak, id](RecordingOutcome outcome) {
    if (auto self = weak.lock()) self->handleRecordingResult(outcome, id);
  });
}

void AppDelegate::handleRecordingResult(const RecordingOutcome& outcome,
                                        const platform::Uuid& sessionID) {
  // Only the current session's outcome goes on to transcription. Any other id is handled below.
  if (session_->isCurrent(sessionID)) {
    if (!outcome) {
      const RecorderError& error = outcome.error();
      if (isEmptyRecording(error)) {
        endWithoutSpeech(sessionID);
        return;
      }
      if (const auto& samples = error.unsavedSamples()) {
        // No file, but nothing the user said is lost: the dictation goes on from memory and
        // leaves no recording behind.
        logger().error(std::string(recorderStopFailedLine) + error.what());
        // The sample count divided by 16000 is the duration passed on; 48000 samples give 3.0. The
        // empty path tells runTranscription to use the in-memory samples.
        session_->recordingFinished(sessionID, {}, static_cast<double>(samples->size()) / 16000.0);
        transcriptionTask_ =
            spawn(collaborators_.tasks, runTranscription(weak_from_this(), {}, sessionID, samples));
        return;
      }
      // Any other recorder error ends the dictation with nothing transcribed.
      actions()->failed(sessionID);
      capturedTarget_.reset();
      output_->cancel();
      settings()->refresh();
      applySettingsWhenIdle(true);
      logger().error(std::string(recorderStopFailedLine) + error.what());
      flashFailure(error);
      return;
    }
    // The recording is kept: the menu offers it, and the transcription reads the file with no
    // samples.
    session_->recordingFinished(sessionID, outcome->fileURL, outcome->duration);
    menu_.showLastRecording(outcome->duration, outcome->fileURL);
    changed();
    transcriptionTask_ =
        spawn(collaborators_.tasks,
              runTranscription(weak_from_this(), outcome->fileURL, sessionID, nullptr));
    return;
  }
  // A result that is no longer current but still matches the work identifier completes that work.
  // Any other result is ignored.
  if (session_->workIdentifier() == sessionID) {
    session_->complete(sessionID);
    capturedTarget_.reset();
    settings()->refresh();
    applySettingsWhenIdle(true);
  }
}

void AppDelegate::showShellFeedback(DictationActionRouter::Feedback feedback) {
  // The overlay is always updated. Busy feedback only changes the output status and leaves a
  // running ticker alone.
  present(feedback, *feedbackController_);
  if (feedback == DictationActionRouter::Feedback::busy) {
    setOutputStatus(ServiceStatus::unavailable(std::string(handsFreeBusyText)));
    return;
  }
  // Any other feedback stops the ticker. Listening starts a new one from the current uptime, bound
  // to the current work id.
  elapsedTask_.cancel();
  elapsedTask_ = {};
  if (feedback == DictationActionRouter::Feedback::listening) {
    elapsedTask_ = spawn(collaborators_.tasks,
                         runElapsedTicker(weak_from_this(), collaborators_.clock->uptime(),
                                          session_->workIdentifier()));
  }
}

platform::Task<void> AppDelegate::runElapsedTicker(std::weak_ptr<AppDelegate> owner,
                                                   platform::Duration start,
                                                   std::optional<platform::Uuid> id) {
  // Redraws the overlay about once a second with the seconds since start; from an uptime of 10.0,
  // the second tick at 12.0 shows 2.0. It stops on cancellation, when the delegate is gone, when
  // the work id changes or when the recorder stops.
  while (true) {
    const bool cancelled = co_await platform::isCancelled();
    if (cancelled) co_return;
    try {
      co_await platform::sleepFor(std::chrono::seconds(1));
    } catch (const platform::CancellationError&) {
      co_return;
    }
    const bool cancelledAfterSleep = co_await platform::isCancelled();
    auto self = owner.lock();
    if (cancelledAfterSleep || !self) co_return;
    if (self->session_->workIdentifier() != id) co_return;
    if (!self->recorder_->isRecording()) co_return;
    const double elapsed =
        std::chrono::duration<double>(self->collaborators_.clock->uptime() - start).count();
    self->feedbackController_->show(FeedbackState::listening(elapsed));
  }
}

void AppDelegate::setListening(bool listening) {
  // Bumping the generation makes any pending failure restore skip, so it cannot overwrite this
  // title.
  ++statusFlashGeneration_;
  menu_.icon = listening ? StatusMenuModel::Icon::listening : StatusMenuModel::Icon::idle;
  menu_.statusTitle = listening ? StatusMenuModel::listeningTitle : StatusMenuModel::idleTitle;
  changed();
}

void AppDelegate::refreshHandsFreeControls() {
  const auto& id = session_->workIdentifier();
  const bool recordingHandsFree =
      recorder_->isRecording() && id && session_->mode(*id) == DictationMode::handsFree;
  const bool preparingHandsFree = preparation()->mode() == DictationMode::handsFree;
  // A hands-free preparation takes precedence over a hands-free recording when the title is
  // chosen.
  menu_.handsFreeTitle = preparingHandsFree   ? StatusMenuModel::cancelStartingTitle
                         : recordingHandsFree ? StatusMenuModel::stopHandsFreeTitle
                                              : StatusMenuModel::startHandsFreeTitle;
  // Starting is offered only when cleanup is possible, nothing is preparing in any mode, no
  // preview runs and both permissions are granted.
  menu_.handsFreeEnabled =
      preparingHandsFree || recordingHandsFree ||
      (session_->canCleanup() && !preparation()->mode() && !recorder_->isPreviewing() &&
       recorder_->microphonePermission() == MicrophonePermissionStatus::granted &&
       hotkeys_->inputMonitoringPermission() == InputMonitoringStatus::granted);
  menu_.cancelEnabled = recordingHandsFree || preparingHandsFree;
  std::string status;
  // The status is chosen in this order: disabled, registered, the router's failure text, waiting.
  // The same text goes to the settings runtime.
  if (!settings()->store().handsFreeEnabled()) {
    status = "Hands-free shortcut: off (menu available)";
  } else if (shortcuts_.handsFreeToken()) {
    status = "Hands-free shortcut: " + std::string(handsFreeShortcutName);
  } else if (actions()->shortcutFailure()) {
    status = *actions()->shortcutFailure();
  } else {
    status = "Hands-free shortcut: waiting for permissions or idle";
  }
  menu_.handsFreeStatusTitle = status;
  settings()->runtime().handsFreeStatus.set(status);
  changed();
}

void AppDelegate::flashFailure(const std::exception& error) {
  // The restore runs after three seconds only if no later flash or setListening changed the
  // generation. It resets only the status title.
  const std::int64_t generation = ++statusFlashGeneration_;
  transcriptionFeedback_.finish(std::string(recordingFailedTitle));
  menu_.transcriberTitle = recordingFailedTitle;
  setOutputStatus(ServiceStatus::error("Recording failed: " + userFacingText(error)));
  menu_.statusTitle = "Recording failed: " + userFacingText(error);
  changed();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  flashRestore_ = collaborators_.tasks.main->postAfter(flashDuration, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->statusFlashGeneration_ != generation) return;
    self->menu_.statusTitle = StatusMenuModel::idleTitle;
    self->changed();
  });
}

}  // namespace quorvane
