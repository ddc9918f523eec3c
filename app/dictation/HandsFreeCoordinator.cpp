/*
 * Starts and stops hands-free dictations through the shared work coordinator and keeps one Escape
 * watch for the dictation it watches. toggle() either begins a hands-free dictation and installs
 * its watch, or ends the watched dictation's capture and drops the watch. cancel(),
 * sessionDidEnd() and the stale check at the top of toggle() also drop it. Every drop goes through
 * clearMonitor(), which bumps monitorGeneration_, so any handler armed earlier fails its
 * generation check in handleEscape().
 */
#include "app/dictation/HandsFreeCoordinator.h"

namespace quorvane {

HandsFreeCoordinator::HandsFreeCoordinator(
    std::shared_ptr<DictationWorkCoordinator> workCoordinator,
    InstallEscapeMonitor installEscapeMonitor, RemoveEscapeMonitor removeEscapeMonitor,
    CancellationRequested onCancellationRequested)
    : workCoordinator_(std::move(workCoordinator)),
      installEscapeMonitor_(std::move(installEscapeMonitor)),
      removeEscapeMonitor_(std::move(removeEscapeMonitor)),
      onCancellationRequested_(std::move(onCancellationRequested)) {}

HandsFreeCoordinator::ToggleDecision HandsFreeCoordinator::toggle(
    DictationConfiguration configuration) {
  // A watched dictation that is no longer current stops being watched, so this toggle tries a new
  // begin() instead of a stop.
  discardStaleMonitorIfNeeded();

  if (!monitoredSessionID_) {
    auto id = workCoordinator_->begin(std::move(configuration), DictationMode::handsFree);
    if (!id) return ToggleDecision::rejected();
    // This is the generation the new watch is armed with. A clear during installation changes
    // monitorGeneration_, and the check below then catches it.
    const std::int64_t generation = ++monitorGeneration_;
    monitoredSessionID_ = id;
    std::weak_ptr<HandsFreeCoordinator> weakSelf = weak_from_this();
    // The handler copies the identifier and generation and holds this object only weakly, so it
    // does nothing once the coordinator is gone.
    auto token = installEscapeMonitor_([weakSelf, sessionID = *id, generation] {
      if (auto self = weakSelf.lock()) self->handleEscape(sessionID, generation);
    });
    if (generation != monitorGeneration_) {
      // The watch was cleared while it was being installed (an Escape already cancelled this
      // dictation): whoever cleared it has dealt with the dictation.
      if (token) removeEscapeMonitor_(std::move(token));
      return ToggleDecision::rejected();
    }
    if (token) {
      escapeMonitorToken_ = std::move(token);
      return ToggleDecision::start(*id);
    }
    // No watch could be installed. The dictation is released and the generation bumped, so any
    // handler the installer kept is refused.
    monitoredSessionID_.reset();
    ++monitorGeneration_;
    workCoordinator_->complete(*id);
    return ToggleDecision::rejected();
  }

  const platform::Uuid watched = *monitoredSessionID_;
  // mode() is absent once the watched dictation is no longer held, so the comparison fails and the
  // toggle is rejected.
  if (workCoordinator_->mode(watched) == DictationMode::handsFree) {
    if (auto stopped = workCoordinator_->finishCapture(DictationMode::handsFree)) {
      clearMonitor();
      return ToggleDecision::stop(*stopped);
    }
  }
  return ToggleDecision::rejected();
}

HandsFreeCoordinator::CancelDecision HandsFreeCoordinator::cancel() {
  if (!monitoredSessionID_) return CancelDecision::ignored();
  const platform::Uuid watched = *monitoredSessionID_;
  const bool cancellable = workCoordinator_->mode(watched) == DictationMode::handsFree &&
                           workCoordinator_->isCurrent(watched);
  // The watch is dropped even when the answer is `ignored`.
  clearMonitor();
  return cancellable ? CancelDecision::cancel(watched) : CancelDecision::ignored();
}

void HandsFreeCoordinator::sessionDidEnd(const platform::Uuid& id) {
  if (monitoredSessionID_ == id) clearMonitor();
}

void HandsFreeCoordinator::handleEscape(platform::Uuid sessionID, std::int64_t generation) {
  if (generation != monitorGeneration_) return;
  if (monitoredSessionID_ != sessionID) return;
  // cancel() has already dropped the watch. The callback runs only for a cancellable dictation,
  // and this object does not release the dictation itself.
  if (cancel() == CancelDecision::cancel(sessionID) && onCancellationRequested_) {
    onCancellationRequested_(sessionID);
  }
}

void HandsFreeCoordinator::discardStaleMonitorIfNeeded() {
  if (monitoredSessionID_ && !workCoordinator_->isCurrent(*monitoredSessionID_)) clearMonitor();
}

void HandsFreeCoordinator::clearMonitor() {
  ++monitorGeneration_;
  monitoredSessionID_.reset();
  // The token is taken out first, so escapeMonitorToken_ is already null when the removal callback
  // runs.
  if (auto token = std::exchange(escapeMonitorToken_, nullptr)) removeEscapeMonitor_(token);
}

}  // namespace quorvane
