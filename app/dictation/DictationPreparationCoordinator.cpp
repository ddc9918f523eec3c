/*
 * Opens a preparation for a dictation trigger and captures the delivery target synchronously. A
 * spawned task then fetches the personalization snapshot and, if the token is still current, has
 * the action router begin the dictation and passes its identifier to the caller's start callback.
 * The token, the task handle and the hands-free Escape watch are cleared together by finish and
 * cancel. Tasks and callbacks hold only weak pointers, so a destroyed coordinator ends them
 * silently. A menu capture is kept separately, tagged with a generation so that a delayed expiry
 * cannot drop a newer capture.
 */
#include "app/dictation/DictationPreparationCoordinator.h"

#include <exception>
#include <string>
#include <utility>

#include "app/personalization/PersonalizationLogger.h"

namespace quorvane {

DictationPreparationCoordinator::SnapshotSource DictationPreparationCoordinator::defaultSnapshot() {
  return [] { return PersonalizationCoordinator::capture(); };
}

DictationPreparationCoordinator::DictationPreparationCoordinator(
    platform::TaskEnvironment environment, std::shared_ptr<DictationWorkCoordinator> work,
    std::shared_ptr<DictationActionRouter> actions, SnapshotSource snapshot, Condition isPreviewing,
    Condition canStart, InstallEscapeMonitor installEscape, RemoveEscapeMonitor removeEscape,
    StateChanged stateChanged, FeedbackCallback feedback)
    : environment_(std::move(environment)),
      work_(std::move(work)),
      actions_(std::move(actions)),
      snapshot_(snapshot ? std::move(snapshot) : defaultSnapshot()),
      isPreviewing_(std::move(isPreviewing)),
      canStart_(std::move(canStart)),
      installEscape_(std::move(installEscape)),
      removeEscape_(std::move(removeEscape)),
      stateChanged_(std::move(stateChanged)),
      feedback_(std::move(feedback)) {}

bool DictationPreparationCoordinator::prepare(DictationMode mode,
                                              DictationConfiguration configuration, bool fromMenu,
                                              const CaptureTarget& captureTarget, Start start) {
  // The menu capture counts only for a hands-free start from the menu; every preparation drops it.
  std::optional<MenuTarget> menuCapture;
  // Copied before the discard below, so a hands-free start from the menu still uses the target
  // captured when the menu opened.
  if (fromMenu && mode == DictationMode::handsFree) menuCapture = menuTarget_;
  discardMenuTarget();

  std::optional<platform::Uuid> id;
  // The work must be cleanable, no preview may run, starting must be allowed and no token may
  // exist; for example, an active preview yields no identifier.
  if (work_->canCleanup() && !isPreviewing_() && canStart_()) id = tokens_.begin(mode);
  if (!id) {
    // Only hands-free reports busy on refusal; a refused push-to-talk stays silent, but
    // stateChanged_ runs either way.
    if (mode == DictationMode::handsFree) feedback_(DictationActionRouter::Feedback::busy);
    stateChanged_();
    return false;
  }

  std::optional<TextOutput::Target> target;
  // A menu capture wins over a fresh capture, because the menu holds the focus by now.
  if (menuCapture) {
    target = std::move(menuCapture->target);
  } else if (captureTarget) {
    target = captureTarget();
  }

  stateChanged_();

  if (mode == DictationMode::handsFree) {
    std::weak_ptr<DictationPreparationCoordinator> weakSelf = weak_from_this();
    // The Escape callback checks its own preparation's identifier, so a late Escape after a finish
    // or a replacement does nothing.
    auto handle = installEscape_([weakSelf, preparation = *id] {
      auto self = weakSelf.lock();
      if (self && self->tokens_.isCurrent(preparation)) self->cancel();
    });
    // An empty handle means no watch: the token is finished and busy is reported.
    if (!handle) {
      finish(*id);
      feedback_(DictationActionRouter::Feedback::busy);
      stateChanged_();
      return false;
    }
    // The install may have triggered cancel(), which had no stored handle to clear, so the new
    // watch is removed here.
    if (!tokens_.isCurrent(*id)) {
      // Cancelled while the watch was being installed.
      removeEscape_(std::move(handle));
      return false;
    }
    escapeMonitor_ = std::move(handle);
  }

  // Spawned last, after the watch is stored, so cancel() can reach both the task and the watch.
  task_ = platform::spawn(environment_,
                          runPreparation(weak_from_this(), *id, mode, std::move(configuration),
                                         std::move(start), std::move(target)));
  return true;
}

platform::Task<void> DictationPreparationCoordinator::runPreparation(
    std::weak_ptr<DictationPreparationCoordinator> owner, platform::Uuid id, DictationMode mode,
    DictationConfiguration configuration, Start start, std::optional<TextOutput::Target> target) {
  const bool cancelledBeforeStart = co_await platform::isCancelled();
  // A task cancelled before its first step does nothing further.
  if (cancelledBeforeStart) co_return;
  SnapshotSource source;
  {
    // The lock is scoped so the task does not keep the coordinator alive while the snapshot is
    // awaited.
    auto self = owner.lock();
    if (!self || !self->tokens_.isCurrent(id)) co_return;
    source = self->snapshot_;
  }

  auto snapshot = co_await fetchSnapshot(std::move(source));
  // A cancellation seen after the fetch does not end the task here; it is passed to beginPrepared,
  // which then starts nothing but still announces the change, provided finish() succeeds.
  const bool cancelled = co_await platform::isCancelled();

  auto self = owner.lock();
  if (!self) co_return;
  configuration.setPersonalization(std::move(snapshot));
  // Released, cancelled or replaced while the snapshot was fetched: nothing more happens.
  if (!self->finish(id)) co_return;
  self->beginPrepared(mode, configuration, start, target, cancelled);
}

platform::Task<PersonalizationCoordinator::Snapshot> DictationPreparationCoordinator::fetchSnapshot(
    SnapshotSource source) {
  std::string failure;
  try {
    // A cancellation is rethrown so the task ends as cancelled; any other failure yields an empty
    // snapshot carrying the fallback warning.
    auto snapshot = co_await source();
    co_return snapshot;
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The capture promises never to fail; should a source fail anyway, the dictation goes on
  // without personalization, as it does when the stores cannot be read.
  personalizationLogger().error(
      "[personalization] snapshot acquisition failed; using original transcript (" + failure + ")");
  PersonalizationCoordinator::Snapshot fallback;
  fallback.warning = std::string(PersonalizationCoordinator::fallbackWarning);
  co_return fallback;
}

void DictationPreparationCoordinator::beginPrepared(DictationMode mode,
                                                    const DictationConfiguration& configuration,
                                                    const Start& start,
                                                    const std::optional<TextOutput::Target>& target,
                                                    bool cancelled) {
  try {
    // Checked again because the conditions may have changed while the snapshot was fetched.
    if (!cancelled && canStart_() && !isPreviewing_()) {
      std::optional<platform::Uuid> dictation;
      switch (mode) {
        case DictationMode::handsFree: {
          // The toggle may also stop or reject; only a start decision gives a dictation to hand
          // on.
          auto decision = actions_->toggle(configuration, isPreviewing_());
          if (decision.kind == HandsFreeCoordinator::ToggleDecision::Case::start) {
            dictation = decision.id;
          }
          break;
        }
        case DictationMode::pushToTalk:
          dictation = actions_->pressPushToTalk(configuration, isPreviewing_());
          break;
      }
      // start runs only for a dictation that actually began and a non-empty callback.
      if (dictation && start) start(*dictation, configuration, target);
    }
  } catch (...) {
    // stateChanged_ runs exactly once whether or not starting throws, and the exception then
    // continues to the task.
    stateChanged_();
    throw;
  }
  stateChanged_();
}

std::optional<platform::Uuid> DictationPreparationCoordinator::releasePushToTalk() {
  // The preparation is abandoned first, and the router is still asked, so a release also ends a
  // capture that is already running.
  if (tokens_.mode() == DictationMode::pushToTalk) cancel();
  return actions_->releasePushToTalk();
}

std::optional<platform::Uuid> DictationPreparationCoordinator::discardPushToTalk() {
  if (tokens_.mode() == DictationMode::pushToTalk) cancel();
  return actions_->discardPushToTalk();
}

void DictationPreparationCoordinator::cancel() {
  // The menu capture is dropped even when no preparation runs.
  discardMenuTarget();
  const auto cancelledMode = tokens_.mode();
  if (!cancelledMode) return;
  tokens_.cancel();
  // The handle is swapped out before it is cancelled, so task_ is empty afterwards.
  std::exchange(task_, {}).cancel();
  clearMonitor();
  if (*cancelledMode == DictationMode::handsFree) {
    // Only a hands-free preparation shows cancelled; push-to-talk is abandoned silently.
    feedback_(DictationActionRouter::Feedback::cancelled);
  }
  stateChanged_();
}

bool DictationPreparationCoordinator::finish(const platform::Uuid& id) {
  if (!tokens_.complete(id)) return false;
  // The handle is dropped without cancelling, because runPreparation calls finish from inside that
  // same task.
  task_ = {};
  clearMonitor();
  return true;
}

void DictationPreparationCoordinator::clearMonitor() {
  // std::exchange empties the stored handle first, so a watch is removed at most once.
  if (auto handle = std::exchange(escapeMonitor_, nullptr)) removeEscape_(std::move(handle));
}

void DictationPreparationCoordinator::statusButtonPressed(const CaptureTarget& captureTarget) {
  discardMenuTarget();
  // The held capture is discarded even when no new one is taken because dictation cannot start.
  if (!canApplySettings() || isPreviewing_() || !canStart_()) return;
  menuTarget_ =
      MenuTarget{platform::Uuid::random(), captureTarget ? captureTarget() : std::nullopt};
}

void DictationPreparationCoordinator::menuWillOpen(const CaptureTarget& captureTarget) {
  if (!menuTarget_) statusButtonPressed(captureTarget);
}

void DictationPreparationCoordinator::menuDidClose(ScheduleExpiry scheduleExpiry) {
  if (!menuTarget_) return;
  std::weak_ptr<DictationPreparationCoordinator> weakSelf = weak_from_this();
  // The captured generation ties this expiry to the current capture; a capture replaced in the
  // meantime is left alone.
  std::function<void()> expiry = [weakSelf, generation = menuTarget_->generation] {
    auto self = weakSelf.lock();
    if (self && self->menuTarget_ && self->menuTarget_->generation == generation) {
      self->menuTarget_.reset();
    }
  };
  if (scheduleExpiry) {
    scheduleExpiry(std::move(expiry));
  } else if (environment_.main) {
    environment_.main->post(std::move(expiry));
  }
}

}  // namespace quorvane
