/*
 * Turns process and session events into a set of named suspension reasons, and keeps dictation
 * stopped while any reason remains. Platform lifecycle callbacks are re-posted to the main task
 * queue, and handleLifecycleEvent maps each one to suspend or resume with a reason string. suspend
 * cancels every stage of a dictation and unregisters the shortcuts. resume removes its reason and
 * restarts only when the set is empty: it rechecks permissions, applies pending settings and
 * refreshes the model status.
 */
#include "app/shell/AppDelegate.h"

#include <utility>

// The process and the session around the application: termination, activation, and the
// suspension while the machine sleeps, the display sleeps, the session is switched away or the
// screen is locked.
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;

constexpr std::string_view interruptedTitle = "Transcription: interrupted";
constexpr std::string_view interruptedText = "Dictation interrupted";

}  // namespace

void AppDelegate::applicationWillTerminate() {
  // Termination takes the same suspend path with a "termination" reason that no lifecycle event
  // removes, so nothing re-registers afterwards.
  suspend("termination");
  elapsedTask_.cancel();
  flashRestore_.cancel();
  // A model download in flight would otherwise hold the quit until it completes.
  if (transcriber_) transcriber_->stopLoading();
}

void AppDelegate::applicationDidBecomeActive() {
  // While any suspension reason stands, activation leaves the shortcuts unregistered; resume
  // re-registers them once the last reason clears.
  if (!suspensionReasons_.empty()) return;
  bootstrapPushToTalk();
  settings()->refresh();
}

void AppDelegate::applicationDidResignActive() {
  settings()->stopPreview();
}

void AppDelegate::observeLifecycle() {
  if (!collaborators_.lifecycle) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Each event is re-posted to the main task queue before it is handled, and the weak pointer
  // makes a late event a no-op once the delegate is gone.
  collaborators_.lifecycle->start([weak, main = collaborators_.tasks.main](LifecycleEvent event) {
    main->post([weak, event] {
      if (auto self = weak.lock()) self->handleLifecycleEvent(event);
    });
  });
}

void AppDelegate::handleLifecycleEvent(LifecycleEvent event) {
  // Suspending and resuming events come in pairs sharing one reason string, for example willSleep
  // adds "sleep" and didWake removes it.
  switch (event) {
    case LifecycleEvent::willSleep:
      suspend("sleep");
      break;
    case LifecycleEvent::screensDidSleep:
      suspend("display");
      break;
    case LifecycleEvent::sessionDidResignActive:
      suspend("session");
      break;
    case LifecycleEvent::didWake:
      resume("sleep");
      break;
    case LifecycleEvent::screensDidWake:
      resume("display");
      break;
    case LifecycleEvent::sessionDidBecomeActive:
      resume("session");
      break;
    case LifecycleEvent::screenLocked:
      suspend("lock");
      break;
    case LifecycleEvent::screenUnlocked:
      resume("lock");
      break;
  }
}

void AppDelegate::suspend(const std::string& reason) {
  // Sampled before anything is cancelled, so the interrupted notice reflects what was running at
  // the moment of suspension.
  const bool wasActive = session_->isBusy() || preparation()->mode().has_value();
  // A set, so a repeated event with the same reason is stored once and a single resume clears it.
  suspensionReasons_.insert(reason);
  cancelPreparation();
  actions()->suspend();
  recorder_->cancel();
  settings()->stopPreview();
  output_->cancel();
  transcriptionTask_.cancel();
  if (wasActive) {
    settings()->runtime().outputStatus.set(
        ServiceStatus::unavailable(std::string(interruptedText)));
    transcriptionFeedback_.finish(std::string(interruptedTitle));
    menu_.transcriberTitle = interruptedTitle;
    showOutputRow();
  }
  settings()->refresh();
  shortcuts_.unregisterAll();
  setListening(false);
}

void AppDelegate::resume(const std::string& reason) {
  suspensionReasons_.erase(reason);
  // For example, after sleep then lock, resume("sleep") leaves {"lock"} and returns here; only
  // resume("lock") reaches the restart below.
  if (!suspensionReasons_.empty()) return;
  session_->resume();
  bootstrapPushToTalk();
  // true also runs the retention cleanup with no particular file.
  applySettingsWhenIdle(true);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The transcriber status is refreshed on a later turn of the main queue, and skipped if the
  // delegate is gone by then.
  collaborators_.tasks.main->post([weak] {
    if (auto self = weak.lock()) self->refreshTranscriberStatus();
  });
}

}  // namespace quorvane
