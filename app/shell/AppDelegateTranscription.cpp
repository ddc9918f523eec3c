/*
 * Carries out the part of a dictation that follows recording, and the History window's
 * re-transcription. runTranscription waits for the model if needed and transcribes from in-memory
 * samples or the file. It personalizes the text through the session, then delivers it through
 * HistoryCoordinator::deliverAndRecord, updating the overlay, menu and Settings along the way.
 * Every exit goes through finishTranscription, which completes the session, clears the captured
 * target, runs retention and reapplies deferred settings. After each co_await the delegate is
 * relocked and the session ID and cancellation are checked again, so a stale run finishes without
 * showing its result.
 */
#include "app/shell/AppDelegate.h"

#include <utility>

#include "app/dictation/DictationErrorText.h"
#include "modules/settings/SettingsChoices.h"
#include "modules/transcriber/TranscriberError.h"
#include "platform/foundation/Logger.h"

// A recording's way from the transcriber to the user: the transcription run, the delivery into
// the captured target and its record in the history, the ending of every run, and the
// re-transcription of a kept recording for the History window.
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using FeedbackState = DictationFeedbackController::State;

// Both insertion outcomes show as inserted, and nothingToDeliver shows as failed.
FeedbackState overlayState(const TextOutput::Result& result) {
  switch (result.kind()) {
    case TextOutput::Result::Case::insertedUsingAccessibility:
    case TextOutput::Result::Case::pasteDispatched:
      return FeedbackState::inserted();
    case TextOutput::Result::Case::copiedToClipboard:
      return FeedbackState::copied();
    case TextOutput::Result::Case::nothingToDeliver:
      return FeedbackState::failed();
    case TextOutput::Result::Case::cancelled:
      return FeedbackState::cancelled();
  }
  return FeedbackState::failed();
}

TextOutput::Mode outputMode(SettingsStore::OutputMode mode) {
  // Any output mode other than clipboardOnly maps to automatic.
  return mode == SettingsStore::OutputMode::clipboardOnly ? TextOutput::Mode::clipboardOnly
                                                          : TextOutput::Mode::automatic;
}

}  // namespace

// The exception is rethrown to recover its type: a TranscriberError gives its debug description, a
// std::exception gives what(), and anything else gives a fixed text.
std::string AppDelegate::describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TranscriberError& error) {
    return error.debugDescription();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

platform::Task<void> AppDelegate::runTranscription(
    std::weak_ptr<AppDelegate> owner, std::filesystem::path fileURL, platform::Uuid sessionID,
    std::shared_ptr<const std::vector<float>> samples) {
  auto self = owner.lock();
  if (!self) co_return;
  const auto configuration = self->session_->configuration(sessionID);
  bool transcribed = false;
  const bool cancelledAtStart = co_await platform::isCancelled();
  // A run that is superseded, cancelled before starting, or has no configuration for its ID
  // changes no UI and only finishes.
  if (!self->session_->isCurrent(sessionID) || cancelledAtStart || !configuration) {
    // transcribed is still false, so finishTranscription skips the per-file cleanup and
    // applySettingsWhenIdle(true) runs the general one instead.
    self->finishTranscription(sessionID, fileURL, configuration, transcribed);
    co_return;
  }
  self->menu_.transcriberTitle = StatusMenuModel::transcriberTranscribingTitle;
  self->settings()->runtime().modelStatus.set(ServiceStatus::working("Transcribing…"));
  self->changed();
  auto transcriber = self->transcriber();
  const auto language = languageCode(configuration->language());
  const auto prompt = configuration->personalization().prompt();
  // The first dictations after a start may wait for the model's download: the overlay says so
  // instead of "Processing" for as long as that lasts.
  const auto modelState = transcriber->state().stateCase();
  const bool waitsForModel = modelState == TranscriberState::Case::loading ||
                             modelState == TranscriberState::Case::uninitialized;
  if (waitsForModel) self->feedbackController_->show(FeedbackState::waitingForModel());
  // The strong reference is released before the model wait, which can last for a whole download.
  self.reset();

  if (waitsForModel) {
    bool loaded = true;
    try {
      co_await transcriber->loadModel();
    } catch (...) {
      loaded = false;  // the transcription below reports the failed load
    }
    const bool cancelledWhileWaiting = co_await platform::isCancelled();
    self = owner.lock();
    if (!self) co_return;
    // A dictation cancelled or replaced during the model wait ends here without transcribing.
    if (!self->session_->isCurrent(sessionID) || cancelledWhileWaiting) {
      self->finishTranscription(sessionID, fileURL, configuration, transcribed);
      co_return;
    }
    if (loaded) self->feedbackController_->show(FeedbackState::processing());
    self.reset();
  }

  std::optional<std::string> text;
  std::exception_ptr failure;
  try {
    // In-memory samples take precedence; the file is transcribed only when samples is null.
    auto call = samples ? transcriber->transcribeSamples(samples, language, prompt)
                        : transcriber->transcribe(fileURL, language, prompt);
    text = co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled = co_await platform::isCancelled();
  self = owner.lock();
  if (!self) co_return;
  // A result is shown only if its session is still current and the task was not cancelled.
  const bool current = self->session_->isCurrent(sessionID) && !cancelled;
  if (failure) {
    if (current) {
      try {
        std::rethrow_exception(failure);
      } catch (const TranscriberError& error) {
        // An empty transcript still counts as transcribed, so its recording goes through retention
        // cleanup like a successful one.
        if (error.errorCase() == TranscriberError::Case::emptyTranscript) transcribed = true;
      } catch (...) {
      }
      self->showTranscriptionFailure(failure, fileURL);
    }
    self->finishTranscription(sessionID, fileURL, configuration, transcribed);
    co_return;
  }
  if (!current) {
    self->finishTranscription(sessionID, fileURL, configuration, transcribed);
    co_return;
  }
  transcribed = true;
  const auto result = self->session_->personalizeTranscription(sessionID, *text);
  // A null personalization result ends the run with transcribed true but delivers nothing.
  if (!result) {
    self->finishTranscription(sessionID, fileURL, configuration, transcribed);
    co_return;
  }
  self->updateLastTranscriptItem(result->finalText);
  // Hidden until the delivery shows that the field was no secure one.
  self->menu_.setLastTranscriptHidden(true);
  // The values delivery needs are copied into locals before the strong reference is released
  // across the delivery await.
  const auto target = self->capturedTarget_;
  const auto metadata = TextOutput::metadata(target);
  const auto mode = outputMode(configuration->outputMode());
  auto history = self->history();
  auto session = self->session_;
  const std::string finalText = result->finalText;
  const auto warning = result->warning;
  // The delivery closure captures only the weak owner, so HistoryCoordinator can invoke it without
  // keeping the delegate alive.
  HistoryCoordinator::Deliver deliverText = [owner, finalText, target, mode] {
    return deliver(owner, finalText, target, mode);
  };
  self.reset();

  const TextOutput::Result delivered =
      co_await history->deliverAndRecord(session, sessionID, metadata, std::move(deliverText));
  const bool cancelledAfterDelivery = co_await platform::isCancelled();
  self = owner.lock();
  if (!self) co_return;
  self->settings()->showOutput(delivered);
  // A run from memory wrote no file, so the menu marks the recording as unsaved.
  if (samples) self->showUnsavedRecording();
  // The last transcript stays hidden if delivery was cancelled or fell back to the clipboard
  // because of a secure field; any other outcome reveals it.
  self->menu_.setLastTranscriptHidden(
      delivered.kind() == TextOutput::Result::Case::cancelled ||
      (delivered.kind() == TextOutput::Result::Case::copiedToClipboard &&
       delivered.reason() == TextOutput::Reasons::secureField));
  self->feedbackController_->show(overlayState(delivered));
  self->showOutputRow();
  self->menu_.transcriberTitle = StatusMenuModel::transcriberReadyTitle;
  // Delivery has already happened regardless; only the personalization warning depends on the
  // session still being current and uncancelled.
  if (self->session_->isCurrent(sessionID) && !cancelledAfterDelivery) {
    self->showPersonalizationWarning(warning);
  }
  self->finishTranscription(sessionID, fileURL, configuration, transcribed);
}

platform::Task<TextOutput::Result> AppDelegate::deliver(std::weak_ptr<AppDelegate> owner,
                                                        std::string text,
                                                        std::optional<TextOutput::Target> target,
                                                        TextOutput::Mode mode) {
  auto self = owner.lock();
  // With the delegate gone, delivery reports cancelled instead of throwing.
  if (!self) co_return TextOutput::Result::cancelled();
  auto output = self->output_;
  self.reset();
  co_return co_await output->deliver(std::move(text), std::move(target), mode);
}

void AppDelegate::showTranscriptionFailure(std::exception_ptr failure,
                                           const std::filesystem::path& fileURL) {
  // This default title covers every failure that is neither an empty transcript nor a failed model
  // load, including errors that are not TranscriberErrors.
  std::string_view title = StatusMenuModel::transcriberInferenceFailedTitle;
  try {
    std::rethrow_exception(failure);
  } catch (const TranscriberError& error) {
    if (error.errorCase() == TranscriberError::Case::emptyTranscript) {
      transcriptionFeedback_.finish(std::string(StatusMenuModel::transcriberNoSpeechTitle));
      menu_.transcriberTitle = StatusMenuModel::transcriberNoSpeechTitle;
      // No speech is a ready status, not an error, so the output row does not appear failed.
      settings()->runtime().outputStatus.set(ServiceStatus::ready(std::string(noSpeechText)));
      feedbackController_->show(FeedbackState::failed());
      logger().info("[app] transcription returned no speech for " + fileURL.filename().string());
      changed();
      return;
    }
    if (error.errorCase() == TranscriberError::Case::modelLoadFailed) {
      transcriptionFeedback_.finish(std::string(StatusMenuModel::transcriberFailedTitle));
      menu_.transcriberTitle = StatusMenuModel::transcriberFailedTitle;
      settings()->runtime().outputStatus.set(
          ServiceStatus::error(std::string(modelUnavailableLead) + userFacingText(failure)));
      feedbackController_->show(FeedbackState::failed());
      logger().error("[app] transcription unavailable: " + error.text());
      changed();
      return;
    }
  } catch (...) {
  }
  transcriptionFeedback_.finish(std::string(title));
  menu_.transcriberTitle = title;
  settings()->runtime().outputStatus.set(
      ServiceStatus::error("Transcription failed: " + userFacingText(failure)));
  feedbackController_->show(FeedbackState::failed());
  logger().error("[app] transcription failed: " + describe(failure));
  changed();
}

void AppDelegate::endWithoutSpeech(const platform::Uuid& sessionID) {
  transcriptionFeedback_.finish(std::string(StatusMenuModel::transcriberNoSpeechTitle));
  menu_.transcriberTitle = StatusMenuModel::transcriberNoSpeechTitle;
  settings()->runtime().outputStatus.set(ServiceStatus::ready(std::string(noSpeechText)));
  feedbackController_->show(FeedbackState::failed());
  // Nothing was written, so there is no recording for retention to look at.
  finishTranscription(sessionID, {}, std::nullopt, false);
}

void AppDelegate::finishTranscription(const platform::Uuid& sessionID,
                                      const std::filesystem::path& fileURL,
                                      const std::optional<DictationConfiguration>& configuration,
                                      bool transcribed) {
  // complete tells whether this ID was completed; listening is switched off only then, so a stale
  // run leaves a newer session's indicator alone.
  const bool completed = session_->complete(sessionID);
  capturedTarget_.reset();
  transcriptionTask_ = {};
  if (completed) setListening(false);
  settings()->refresh();
  if (transcribed && configuration) {
    // A dictation transcribed from memory has no file of its own for retention to look at.
    settings()->cleanup(fileURL.empty() ? std::nullopt : std::optional(fileURL),
                        configuration->retention());
  }
  showOutputRow();
  // After a transcribed run the per-file cleanup above has already run, so the general cleanup is
  // skipped; for example, a run cancelled at start passes true and gets it.
  applySettingsWhenIdle(!transcribed);
  refreshTranscriberStatus();
}

void AppDelegate::showPersonalizationWarning(const std::optional<std::string>& warning) {
  if (!warning) return;
  transcriptionFeedback_.finish(*warning);
  menu_.transcriberTitle = *warning;
  changed();
}

platform::Task<HistoryViewModel::RetryTranscript> AppDelegate::retryHistoryRecording(
    std::filesystem::path fileURL) {
  std::weak_ptr<AppDelegate> owner = weak_from_this();
  auto isEnabled = [owner] {
    auto self = owner.lock();
    // Evaluated on demand, so a history setting switched off while the retry is being prepared is
    // still seen by canWrite.
    return self && self->settings()->store().saveTranscriptHistory();
  };
  auto permission = historyWritePermission();
  const DictationConfiguration base(settings()->store());
  const DictationConfiguration configuration =
      co_await HistoryCoordinator::prepareRetryConfiguration(base, isEnabled, permission,
                                                             collaborators_.snapshot);
  const bool cancelledAfterCapture = co_await platform::isCancelled();
  auto self = owner.lock();
  if (!self) throw platform::CancellationError();
  // The retry is abandoned if history may not be written, a dictation is being prepared or a
  // preview is playing.
  if (!HistoryCoordinator::canWrite(isEnabled, permission, cancelledAfterCapture) ||
      self->preparation()->mode() || self->recorder_->isPreviewing()) {
    throw platform::CancellationError();
  }
  const auto id = self->session_->begin(configuration);
  // An empty ID means the session did not begin a run, and the History window receives a
  // cancellation.
  if (!id) throw platform::CancellationError();
  self->transcriptionFeedback_.begin();
  self->session_->recordingFinished(*id, fileURL, std::nullopt);
  self->settings()->refresh();
  auto transcriber = self->transcriber();
  const auto language = languageCode(configuration.language());
  const auto prompt = configuration.personalization().prompt();
  const platform::Uuid retryID = *id;
  self.reset();

  std::optional<std::string> text;
  std::exception_ptr failure;
  try {
    text = co_await transcriber->transcribe(fileURL, language, prompt);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled = co_await platform::isCancelled();
  self = owner.lock();
  if (!self) throw platform::CancellationError();
  // A transcriber failure reaches the History window as the original exception after cleanup; a
  // stale or cancelled result becomes a CancellationError.
  if (failure) {
    self->finishHistoryRetry(retryID);
    std::rethrow_exception(failure);
  }
  if (!self->session_->isCurrent(retryID) || cancelled) {
    self->finishHistoryRetry(retryID);
    throw platform::CancellationError();
  }
  const auto result = self->session_->personalizeTranscription(retryID, *text);
  if (!result) {
    self->finishHistoryRetry(retryID);
    throw platform::CancellationError();
  }
  self->showPersonalizationWarning(result->warning);
  self->finishHistoryRetry(retryID);
  // Returns both the raw and the personalized text, with the language code used for the
  // transcription.
  co_return HistoryViewModel::RetryTranscript{result->rawText, result->finalText, language};
}

platform::Task<HistoryViewModel::RetryTranscript> AppDelegate::runHistoryRetry(
    std::weak_ptr<AppDelegate> owner, std::filesystem::path fileURL) {
  auto self = owner.lock();
  if (!self) throw platform::CancellationError();
  // The task is created while the delegate is held, and the reference is released before awaiting
  // it.
  auto task = self->retryHistoryRecording(std::move(fileURL));
  self.reset();
  co_return co_await std::move(task);
}

void AppDelegate::finishHistoryRetry(const platform::Uuid& id) {
  // Unlike finishTranscription there is no delivery or per-file retention; the idle settings run
  // the general cleanup.
  session_->complete(id);
  settings()->refresh();
  applySettingsWhenIdle(true);
  refreshTranscriberStatus();
}

}  // namespace quorvane
