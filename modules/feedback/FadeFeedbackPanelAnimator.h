#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "modules/feedback/FeedbackPanelAnimating.h"
#include "modules/feedback/FeedbackScheduling.h"

namespace quorvane {

// Fades the panel's opacity over 0.12 s in steps on the overlay's scheduler. Cancelling stops a
// running fade, so a show that follows a fade-out always ends with the panel opaque, and makes a
// pending fade-out completion stale. Main thread only; shared-owned.
class FadeFeedbackPanelAnimator final
    : public FeedbackPanelAnimating,
      public std::enable_shared_from_this<FadeFeedbackPanelAnimator> {
 public:
  static constexpr double duration = 0.12;
  static constexpr double frameInterval = 1.0 / 60.0;

  static std::shared_ptr<FadeFeedbackPanelAnimator> create(
      std::shared_ptr<FeedbackScheduling> scheduler);

  void cancel(const std::shared_ptr<FeedbackPanel>& panel) override;
  void show(const std::shared_ptr<FeedbackPanel>& panel, bool animated) override;
  void hide(const std::shared_ptr<FeedbackPanel>& panel, bool animated,
            std::function<void()> completion) override;

  bool isFading() const { return fadeTick_ != nullptr; }

  struct Passkey {
    explicit Passkey() = default;
  };
  FadeFeedbackPanelAnimator(Passkey, std::shared_ptr<FeedbackScheduling> scheduler);

 private:
  struct Fade {
    std::weak_ptr<FeedbackPanel> panel;
    double from = 0;
    double to = 0;
    double start = 0;
    std::function<void()> finished;
  };
  void startFade(Fade fade);
  void step(std::uint64_t fadeId, Fade fade);
  void stopFade();
  void completeHide(std::uint64_t generation, const std::function<void()>& completion);

  std::shared_ptr<FeedbackScheduling> scheduler_;
  std::uint64_t generation_ = 0;
  std::uint64_t fadeId_ = 0;
  std::shared_ptr<FeedbackCancellation> fadeTick_;
  std::shared_ptr<FeedbackCancellation> completion_;
};

}  // namespace quorvane
