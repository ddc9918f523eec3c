/*
 * Manages the speech model as the app sees it. transcriber() creates the transcriber lazily and
 * attaches a progress observer. loadTranscriptionModel performs the launch load.
 * retryTranscriptionModel hands a reload to ModelLoadCoordinator, which uses the transcriber state
 * and whether a dictation is busy to decide if a retry may run. refreshTranscriberStatus maps the
 * transcriber state onto the Settings model status, the retry controls and the menu title. Each
 * coroutine keeps only a weak owner across a co_await and relocks afterwards, stopping if the
 * delegate is gone.
 */
#include "app/shell/AppDelegate.h"

#include <utility>

#include "platform/foundation/Logger.h"

// The speech model: the transcriber made on first use, its load at launch and the user's retry
// after a failure, and what the menu and Settings show of its state meanwhile.
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;

}  // namespace

const std::shared_ptr<DaziviziTranscriber>& AppDelegate::transcriber() {
  if (!transcriber_) {
    // makeTranscriber is called only while transcriber_ is empty; later calls return the stored
    // pointer.
    transcriber_ = collaborators_.makeTranscriber();
    // The download and conversion of a first start show as they advance.
    transcriber_->setLoadProgressObserver([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      const auto text = ModelLoadCoordinator::progressText(self->transcriber_->loadProgress());
      // A progress line is logged only when its text changes, so repeated callbacks with the same
      // text write one log line, while the status is refreshed on every callback.
      if (text && *text != self->loggedModelProgress_) {
        self->loggedModelProgress_ = *text;
        logger().info("[app] " + *text);
      }
      self->refreshTranscriberStatus();
    });
  }
  return transcriber_;
}

bool AppDelegate::canRetryModelLoad() {
  // canApplySettings being false means a dictation is prepared or running, and the coordinator
  // receives that as its busy flag.
  return modelLoadCoordinator_->canRetry(transcriber()->state(),
                                         !preparation()->canApplySettings());
}

void AppDelegate::refreshModelRetryAvailability() {
  const bool canRetry = canRetryModelLoad();
  // Visibility and enablement always move together, both taken from the coordinator's answer.
  menu_.retryVisible = canRetry;
  menu_.retryEnabled = canRetry;
  settings()->runtime().canRetryModelLoad.set(canRetry);
}

void AppDelegate::refreshTranscriberStatus() {
  std::string modelTitle;
  ServiceStatus status;
  const auto& progress = transcriber()->loadProgress();
  // Uninitialized and loading share a branch: the coordinator's progress text is shown when it has
  // one, otherwise a generic loading message.
  switch (transcriber()->state().stateCase()) {
    case TranscriberState::Case::uninitialized:
    case TranscriberState::Case::loading:
      if (const auto text = ModelLoadCoordinator::progressText(progress)) {
        status = ServiceStatus::working(*text);
        modelTitle = *text;
      } else {
        status = ServiceStatus::working("Loading local model…");
        modelTitle = StatusMenuModel::transcriberLoadingTitle;
      }
      break;
    case TranscriberState::Case::ready:
      status = ServiceStatus::ready("Ready");
      modelTitle = StatusMenuModel::transcriberReadyTitle;
      break;
    case TranscriberState::Case::transcribing:
      status = ServiceStatus::working("Transcribing…");
      modelTitle = "Transcription: finishing interrupted work…";
      break;
    case TranscriberState::Case::failed:
      status = ServiceStatus::error(ModelLoadCoordinator::failureText(progress).value_or(
          "Model unavailable. Retry to try again."));
      modelTitle = StatusMenuModel::transcriberFailedTitle;
      break;
  }
  settings()->runtime().modelStatus.set(status);
  refreshModelRetryAvailability();
  // While suspended or mid-dictation the menu title belongs to that flow, for example the
  // interrupted title, so only the Settings status changes here.
  if (suspensionReasons_.empty() && !session_->isBusy()) {
    menu_.transcriberTitle = transcriptionFeedback_.title(modelTitle);
  }
  changed();
}

platform::Task<void> AppDelegate::loadTranscriptionModel(std::weak_ptr<AppDelegate> owner) {
  auto self = owner.lock();
  if (!self) co_return;
  self->menu_.transcriberTitle = StatusMenuModel::transcriberLoadingTitle;
  self->settings()->runtime().modelStatus.set(ServiceStatus::working("Loading local model…"));
  self->changed();
  auto transcriber = self->transcriber();
  // The strong reference is dropped across the await so a pending load does not keep the delegate
  // alive; the local transcriber copy keeps the loading object alive.
  self.reset();
  std::exception_ptr failure;
  try {
    // The failure is captured instead of propagated, so the status refresh below runs on both
    // outcomes.
    co_await transcriber->loadModel();
  } catch (...) {
    failure = std::current_exception();
  }
  self = owner.lock();
  if (!self) co_return;
  // Ready and failed both reach the UI through this refresh, which reads the transcriber's
  // resulting state.
  self->refreshTranscriberStatus();
  if (failure) {
    logger().error("[app] transcriber.loadModel failed: " + describe(failure));
  } else {
    logger().info("[app] transcriber ready");
  }
}

void AppDelegate::requestModelLoadRetry() {
  // Spawned detached on the shared task collaborators; the caller does not wait for the retry.
  spawn(collaborators_.tasks, retryTranscriptionModel(weak_from_this()));
}

platform::Task<void> AppDelegate::retryTranscriptionModel(std::weak_ptr<AppDelegate> owner) {
  auto self = owner.lock();
  if (!self) co_return;
  auto coordinator = self->modelLoadCoordinator_;
  // State and busy flag are read before the strong reference is released, so the coordinator
  // decides on the state at request time.
  const auto state = self->transcriber()->state();
  const bool busy = !self->preparation()->canApplySettings();
  self.reset();
  // The reload is passed as a factory capturing only the weak owner; the coordinator decides
  // whether to call it.
  auto operation = [owner] { return reloadTranscriptionModel(owner); };
  std::exception_ptr failure;
  try {
    (void)co_await coordinator->retry(state, busy, std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  self = owner.lock();
  if (!self) co_return;
  if (failure) logger().error("[app] transcriber.retryModelLoad failed: " + describe(failure));
  // A model that loads now makes an earlier "unavailable" outcome history, not the state.
  auto& output = self->settings()->runtime().outputStatus;
  // Only an output error starting with modelUnavailableLead, the prefix showTranscriptionFailure
  // writes for a failed model load, is cleared; any other output error stays.
  if (self->transcriber()->state().stateCase() == TranscriberState::Case::ready &&
      output.get().kind == ServiceStatus::Case::error &&
      output.get().text.starts_with(modelUnavailableLead)) {
    self->setOutputStatus(ServiceStatus::ready("Ready"));
  }
  self->refreshTranscriberStatus();
  self->settings()->refresh();
}

platform::Task<void> AppDelegate::reloadTranscriptionModel(std::weak_ptr<AppDelegate> owner) {
  auto self = owner.lock();
  if (!self) co_return;
  // Settings and the menu switch to loading before the reload is awaited, and the retry controls
  // are recomputed against the current state.
  self->transcriptionFeedback_.begin();
  self->menu_.transcriberTitle = StatusMenuModel::transcriberLoadingTitle;
  self->settings()->runtime().modelStatus.set(ServiceStatus::working("Loading local model…"));
  self->settings()->refresh();
  self->refreshModelRetryAvailability();
  auto transcriber = self->transcriber();
  self.reset();
  co_await transcriber->retryModelLoad();
}

}  // namespace quorvane
