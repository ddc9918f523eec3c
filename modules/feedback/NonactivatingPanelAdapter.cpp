/*
 * Drives the floating panel from the controller's show, update and hide calls. show and hide both
 * bump a generation counter and cancel any running fade. A fade-out completion that arrives after
 * a newer show or hide therefore sees a stale generation and leaves the panel alone. The panel is
 * resized before the new presentation is published, so its next redraw reads a model that fits the
 * size. Reduced motion is read again on each show and update.
 */
#include "modules/feedback/NonactivatingPanelAdapter.h"

#include "modules/feedback/FeedbackPanelGeometry.h"

namespace quorvane {

std::shared_ptr<NonactivatingPanelAdapter> NonactivatingPanelAdapter::create(
    std::shared_ptr<FeedbackPanel> panel, std::shared_ptr<FeedbackViewModel> viewModel,
    std::shared_ptr<FeedbackPanelAnimating> animation,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion) {
  // Made through make_shared so weak_from_this in hide can hand the fade-out completion a weak
  // reference.
  return std::make_shared<NonactivatingPanelAdapter>(Passkey{}, std::move(panel),
                                                     std::move(viewModel), std::move(animation),
                                                     std::move(reducedMotion));
}

NonactivatingPanelAdapter::NonactivatingPanelAdapter(
    Passkey, std::shared_ptr<FeedbackPanel> panel, std::shared_ptr<FeedbackViewModel> viewModel,
    std::shared_ptr<FeedbackPanelAnimating> animation,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion)
    : panel_(std::move(panel)),
      viewModel_(std::move(viewModel)),
      animation_(std::move(animation)),
      reducedMotion_(std::move(reducedMotion)) {}

void NonactivatingPanelAdapter::show(const FeedbackPresentation& presentation,
                                     FeedbackPosition position, bool animated) {
  // Makes the completion of an earlier fade-out stale, so it cannot order out the panel this show
  // brings up.
  ++animationGeneration_;
  animation_->cancel(panel_);
  resizePanel(presentation);
  viewModel_->presentation.set(presentation);
  viewModel_->reducedMotion.set(reducedMotion_->isEnabled());
  viewModel_->isVisible.set(true);
  // Placement runs after the resize because it reads the panel's current frame size.
  placePanel(position);
  animation_->show(panel_, animated);
}

void NonactivatingPanelAdapter::update(const FeedbackPresentation& presentation) {
  // update leaves visibility and position alone; a resize keeps the bottom edge, so the card grows
  // or shrinks at its top in place.
  viewModel_->reducedMotion.set(reducedMotion_->isEnabled());
  resizePanel(presentation);
  viewModel_->presentation.set(presentation);
}

void NonactivatingPanelAdapter::hide(bool animated) {
  // The overlay stops animating at once, also while it fades out.
  viewModel_->isVisible.set(false);
  // A panel that is not on screen gets no fade, no completion and no generation bump.
  if (!panel_->isVisible()) return;
  const auto generation = ++animationGeneration_;
  animation_->cancel(panel_);
  std::weak_ptr<NonactivatingPanelAdapter> weakSelf = weak_from_this();
  animation_->hide(panel_, animated, [weakSelf, generation] {
    // If the adapter is gone by the time the fade ends, the completion does nothing.
    if (auto self = weakSelf.lock()) self->finishHide(generation);
  });
}

void NonactivatingPanelAdapter::finishHide(std::uint64_t generation) {
  // A show that came before the fade-out finished leaves the panel up.
  if (generation != animationGeneration_) return;
  panel_->orderOut();
  // Alpha is restored after ordering out, so the hidden panel is not left at the faded opacity.
  panel_->setAlphaValue(1);
}

void NonactivatingPanelAdapter::resizePanel(const FeedbackPresentation& presentation) {
  if (auto frame = FeedbackPanelGeometry::resizedFrame(panel_->frame(), presentation)) {
    panel_->setFrame(*frame);
  }
}

void NonactivatingPanelAdapter::placePanel(FeedbackPosition position) {
  const auto visibleFrame = panel_->screenVisibleFrame();
  // With no screen the panel keeps its current origin.
  if (!visibleFrame) return;
  panel_->setFrameOrigin(
      FeedbackPanelGeometry::placedOrigin(*visibleFrame, panel_->frame().size(), position));
}

}  // namespace quorvane
