#pragma once

#include <cstdint>
#include <memory>

#include "modules/feedback/FeedbackPanel.h"
#include "modules/feedback/FeedbackPanelAnimating.h"
#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/FeedbackViewModel.h"
#include "modules/feedback/FeedbackWindowAdapting.h"

namespace quorvane {

// Puts the controller's presentation on the floating panel: sizes the panel for it, places it
// above the bottom of the screen, fades it in and out and keeps the view model the overlay view
// draws from. Main thread only; shared-owned, since a fade-out's completion holds it weakly.
class NonactivatingPanelAdapter final
    : public FeedbackWindowAdapting,
      public std::enable_shared_from_this<NonactivatingPanelAdapter> {
 public:
  // `panel` draws `viewModel`; it starts hidden.
  static std::shared_ptr<NonactivatingPanelAdapter> create(
      std::shared_ptr<FeedbackPanel> panel, std::shared_ptr<FeedbackViewModel> viewModel,
      std::shared_ptr<FeedbackPanelAnimating> animation,
      std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion);

  void show(const FeedbackPresentation& presentation, FeedbackPosition position,
            bool animated) override;
  void update(const FeedbackPresentation& presentation) override;
  void hide(bool animated) override;

  const std::shared_ptr<FeedbackPanel>& panel() const { return panel_; }
  const std::shared_ptr<FeedbackViewModel>& viewModel() const { return viewModel_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  NonactivatingPanelAdapter(Passkey, std::shared_ptr<FeedbackPanel> panel,
                            std::shared_ptr<FeedbackViewModel> viewModel,
                            std::shared_ptr<FeedbackPanelAnimating> animation,
                            std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion);

 private:
  void resizePanel(const FeedbackPresentation& presentation);
  void placePanel(FeedbackPosition position);
  void finishHide(std::uint64_t generation);

  std::shared_ptr<FeedbackPanel> panel_;
  std::shared_ptr<FeedbackViewModel> viewModel_;
  std::shared_ptr<FeedbackPanelAnimating> animation_;
  std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion_;
  std::uint64_t animationGeneration_ = 0;
};

}  // namespace quorvane
