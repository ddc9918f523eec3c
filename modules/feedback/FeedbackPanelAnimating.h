#pragma once

#include <functional>
#include <memory>

#include "modules/feedback/FeedbackPanel.h"

namespace quorvane {

// Fades the overlay panel in and out.
class FeedbackPanelAnimating {
 public:
  virtual ~FeedbackPanelAnimating() = default;
  // Stops a running fade and makes a pending fade-out completion stale.
  virtual void cancel(const std::shared_ptr<FeedbackPanel>& panel) = 0;
  virtual void show(const std::shared_ptr<FeedbackPanel>& panel, bool animated) = 0;
  // Not animated: calls `completion` before returning. Animated: fades out, then calls it on the
  // main thread unless cancelled meanwhile.
  virtual void hide(const std::shared_ptr<FeedbackPanel>& panel, bool animated,
                    std::function<void()> completion) = 0;
};

}  // namespace quorvane
