/*
 * Fades a panel's opacity by rescheduling a step every frameInterval that sets the alpha from the
 * time elapsed since the fade began, so the fade still ends after duration when ticks run late.
 * fadeId_ identifies the running fade and generation_ the hide whose completion may still run;
 * stopFade and cancel bump them, so superseded ticks and completions do nothing. A hide's
 * completion runs only after the fade reaches 0 and one further zero-delay turn of the scheduler.
 */
#include "modules/feedback/FadeFeedbackPanelAnimator.h"

#include <algorithm>

namespace quorvane {

std::shared_ptr<FadeFeedbackPanelAnimator> FadeFeedbackPanelAnimator::create(
    std::shared_ptr<FeedbackScheduling> scheduler) {
  return std::make_shared<FadeFeedbackPanelAnimator>(Passkey{}, std::move(scheduler));
}

FadeFeedbackPanelAnimator::FadeFeedbackPanelAnimator(Passkey,
                                                     std::shared_ptr<FeedbackScheduling> scheduler)
    : scheduler_(std::move(scheduler)) {}

void FadeFeedbackPanelAnimator::cancel(const std::shared_ptr<FeedbackPanel>&) {
  // Makes a hide completion still waiting in the scheduler stale.
  ++generation_;
  // A fade-out left running would drive the opacity to 0 under a panel that is being shown again.
  stopFade();
  if (completion_) completion_->cancel();
  completion_.reset();
}

void FadeFeedbackPanelAnimator::show(const std::shared_ptr<FeedbackPanel>& panel, bool animated) {
  stopFade();
  if (!animated) {
    // Without animation the panel becomes opaque at once; any running fade was stopped above.
    panel->setAlphaValue(1);
    panel->orderFrontRegardless();
    return;
  }
  panel->setAlphaValue(0);
  panel->orderFrontRegardless();
  startFade(Fade{panel, 0, 1, scheduler_->now(), nullptr});
}

void FadeFeedbackPanelAnimator::hide(const std::shared_ptr<FeedbackPanel>& panel, bool animated,
                                     std::function<void()> completion) {
  // Without animation the completion runs at once, before hide returns, and the alpha is left as
  // it is.
  if (!animated) {
    if (completion) completion();
    return;
  }
  stopFade();
  const auto generation = generation_;
  std::weak_ptr<FadeFeedbackPanelAnimator> weakSelf = weak_from_this();
  auto finished = [weakSelf, generation, completion = std::move(completion)] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The completion runs on a later turn of the main thread, like any other delayed action.
    self->completion_ = self->scheduler_->schedule(0, [weakSelf, generation, completion] {
      if (auto owner = weakSelf.lock()) owner->completeHide(generation, completion);
    });
  };
  // The fade starts from the current alpha, so hiding during a fade-in goes down from where it
  // stands, still over the full 0.12 s.
  startFade(Fade{panel, panel->alphaValue(), 0, scheduler_->now(), std::move(finished)});
}

void FadeFeedbackPanelAnimator::completeHide(std::uint64_t generation,
                                             const std::function<void()>& completion) {
  completion_.reset();
  // completion_ is cleared either way; a cancel since the hide began skips the completion.
  if (generation != generation_) return;
  if (completion) completion();
}

void FadeFeedbackPanelAnimator::startFade(Fade fade) {
  const auto fadeId = ++fadeId_;
  std::weak_ptr<FadeFeedbackPanelAnimator> weakSelf = weak_from_this();
  fadeTick_ = scheduler_->schedule(frameInterval, [weakSelf, fadeId, fade] {
    if (auto self = weakSelf.lock()) self->step(fadeId, fade);
  });
}

void FadeFeedbackPanelAnimator::step(std::uint64_t fadeId, Fade fade) {
  if (fadeId != fadeId_) return;
  auto panel = fade.panel.lock();
  // With the panel gone the fade ends without its finished action, so a hide completion never
  // runs.
  if (!panel) {
    fadeTick_.reset();
    return;
  }
  // Progress follows the clock: a fade-in started at 0 and stepped at 0.06 s sets alpha 0.5; the
  // clamp holds the last, late step at exactly the target.
  const double progress = std::clamp((scheduler_->now() - fade.start) / duration, 0.0, 1.0);
  panel->setAlphaValue(fade.from + (fade.to - fade.from) * progress);
  if (progress < 1) {
    std::weak_ptr<FadeFeedbackPanelAnimator> weakSelf = weak_from_this();
    fadeTick_ = scheduler_->schedule(frameInterval, [weakSelf, fadeId, fade] {
      if (auto self = weakSelf.lock()) self->step(fadeId, fade);
    });
    return;
  }
  // Cleared before finished runs, so isFading is already false inside it.
  fadeTick_.reset();
  if (fade.finished) fade.finished();
}

void FadeFeedbackPanelAnimator::stopFade() {
  ++fadeId_;
  if (fadeTick_) fadeTick_->cancel();
  fadeTick_.reset();
}

}  // namespace quorvane
