/*
 * Maps each dictation action onto the shared work coordinator and a hands-free coordinator that is
 * built on first use, then emits at most one feedback signal through the feedback callback.
 * Push-to-talk goes straight to the work coordinator. Toggles and menu cancels go through the
 * hands-free coordinator. That coordinator's own cancel path calls back into cancel() through a
 * weak pointer, so it never reaches a destroyed router. failed, cancel and suspend call
 * sessionDidEnd on the hands-free coordinator before they complete or suspend the work.
 */
#include "app/dictation/DictationActionRouter.h"

#include <exception>

#include "app/dictation/AppLogger.h"

namespace quorvane {

DictationActionRouter::DictationActionRouter(std::shared_ptr<DictationWorkCoordinator> work,
                                             InstallEscapeMonitor installEscape,
                                             RemoveEscapeMonitor removeEscape,
                                             FeedbackCallback feedback, CancelCapture cancelCapture)
    : work_(std::move(work)),
      feedback_(std::move(feedback)),
      cancelCapture_(std::move(cancelCapture)),
      installEscape_(std::move(installEscape)),
      removeEscape_(std::move(removeEscape)) {}

std::optional<platform::Uuid> DictationActionRouter::pressPushToTalk(
    DictationConfiguration configuration, bool previewing) {
  // A running microphone preview blocks push-to-talk silently, whereas toggle reports busy in the
  // same case.
  if (previewing) return std::nullopt;
  auto id = work_->begin(std::move(configuration), DictationMode::pushToTalk);
  if (!id) return std::nullopt;
  send(Feedback::listening);
  return id;
}

std::optional<platform::Uuid> DictationActionRouter::releasePushToTalk() {
  auto id = work_->finishCapture(DictationMode::pushToTalk);
  if (!id) return std::nullopt;
  send(Feedback::processing);
  return id;
}

std::optional<platform::Uuid> DictationActionRouter::discardPushToTalk() {
  const auto held = work_->workIdentifier();
  // Only a held, current, non-finalizing push-to-talk dictation qualifies; anything else leaves
  // the work coordinator untouched.
  if (!held || !work_->isCurrent(*held) || work_->isFinalizing() ||
      work_->mode(*held) != DictationMode::pushToTalk) {
    return std::nullopt;
  }
  // Completed directly, with no sessionDidEnd and no feedback, so the caller can drop the capture
  // quietly.
  work_->complete(*held);
  return held;
}

HandsFreeCoordinator::ToggleDecision DictationActionRouter::toggle(
    DictationConfiguration configuration, bool previewing) {
  if (previewing) {
    send(Feedback::busy);
    return HandsFreeCoordinator::ToggleDecision::rejected();
  }
  // handsFree() creates the hands-free coordinator on the first call that reaches it.
  auto decision = handsFree().toggle(std::move(configuration));
  switch (decision.kind) {
    case HandsFreeCoordinator::ToggleDecision::Case::start:
      send(Feedback::listening);
      break;
    case HandsFreeCoordinator::ToggleDecision::Case::stop:
      send(Feedback::processing);
      break;
    case HandsFreeCoordinator::ToggleDecision::Case::rejected:
      send(Feedback::busy);
      break;
  }
  return decision;
}

std::optional<platform::Uuid> DictationActionRouter::captureEnded() {
  auto held = work_->workIdentifier();
  if (!held) return std::nullopt;
  // The mode recorded for the held work chooses which finishCapture applies, so captures that stop
  // by themselves are handled in either mode.
  auto mode = work_->mode(*held);
  if (!mode) return std::nullopt;
  auto id = work_->finishCapture(*mode);
  if (!id) return std::nullopt;
  // sessionDidEnd runs only after finishCapture succeeded, and before the processing signal.
  handsFree().sessionDidEnd(*id);
  send(Feedback::processing);
  return id;
}

void DictationActionRouter::failed(const platform::Uuid& id) {
  // A stale identifier changes nothing and shows nothing, so a late failure of a replaced
  // dictation is ignored.
  if (!work_->isCurrent(id)) return;
  handsFree().sessionDidEnd(id);
  work_->complete(id);
  send(Feedback::failed);
}

void DictationActionRouter::cancelHandsFree() {
  auto decision = handsFree().cancel();
  // Only a cancel decision is acted on, and its identifier is dereferenced without a check.
  if (decision.kind == HandsFreeCoordinator::CancelDecision::Case::cancel) cancel(*decision.id);
}

void DictationActionRouter::suspend() {
  const auto held = work_->workIdentifier();
  if (held) handsFree().sessionDidEnd(*held);
  // Read before suspend() changes the coordinator, so the cancelled signal reflects the state at
  // the moment of the call.
  const bool wasCurrent = held && work_->isCurrent(*held);
  work_->suspend();
  if (wasCurrent) send(Feedback::cancelled);
}

bool DictationActionRouter::registerHandsFreeShortcut(const Registration& registration) {
  std::string description;
  try {
    registration();
    // Success clears any earlier failure message; every thrown value is caught below, so nothing
    // escapes this method.
    shortcutFailure_.reset();
    return true;
  } catch (const std::exception& error) {
    description = error.what();
  } catch (...) {
    description = "The shortcut could not be registered.";
  }
  appLogger().error("[app] hands-free shortcut registration failed: " + description);
  // The log gets the exception's text, while the stored message is always the fixed
  // shortcutFailureText.
  shortcutFailure_ = std::string(shortcutFailureText);
  return false;
}

HandsFreeCoordinator& DictationActionRouter::handsFree() {
  if (!handsFree_) {
    // Created here rather than in the constructor because weak_from_this() is empty during
    // construction; the weak capture keeps the owned coordinator from holding this router alive.
    std::weak_ptr<DictationActionRouter> weakSelf = weak_from_this();
    handsFree_ = std::make_shared<HandsFreeCoordinator>(work_, installEscape_, removeEscape_,
                                                        [weakSelf](platform::Uuid id) {
                                                          if (auto self = weakSelf.lock())
                                                            self->cancel(id);
                                                        });
  }
  return *handsFree_;
}

void DictationActionRouter::cancel(const platform::Uuid& id) {
  if (!work_->isCurrent(id)) return;
  handsFree().sessionDidEnd(id);
  work_->complete(id);
  // The work is completed before the recorder's capture is cancelled, and the cancelled signal
  // comes last.
  if (cancelCapture_) cancelCapture_(id);
  send(Feedback::cancelled);
}

void DictationActionRouter::send(Feedback feedback) const {
  // An empty feedback callback drops the signal.
  if (feedback_) feedback_(feedback);
}

}  // namespace quorvane
