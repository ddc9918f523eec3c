#pragma once

#include "modules/feedback/FeedbackPosition.h"
#include "modules/feedback/FeedbackPresentation.h"

namespace quorvane {

// The window the feedback controller drives.
class FeedbackWindowAdapting {
 public:
  virtual ~FeedbackWindowAdapting() = default;
  // Brings the panel up (or presents it again) with `presentation` at `position`.
  virtual void show(const FeedbackPresentation& presentation, FeedbackPosition position,
                    bool animated) = 0;
  // Replaces the presentation without moving or re-presenting the panel.
  virtual void update(const FeedbackPresentation& presentation) = 0;
  virtual void hide(bool animated) = 0;
};

}  // namespace quorvane
