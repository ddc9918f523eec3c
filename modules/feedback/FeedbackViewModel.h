#pragma once

#include <string>

#include "modules/feedback/FeedbackPresentation.h"
#include "modules/feedback/FeedbackStateText.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// What the overlay view reads. Every assignment announces on objectWillChange first, so the view
// can coalesce changes into one redraw.
class FeedbackViewModel {
 public:
  FeedbackViewModel() = default;
  FeedbackViewModel(const FeedbackViewModel&) = delete;
  FeedbackViewModel& operator=(const FeedbackViewModel&) = delete;

  platform::Signal<> objectWillChange;
  platform::Published<bool> isVisible{false, &objectWillChange};
  platform::Published<bool> reducedMotion{false, &objectWillChange};
  platform::Published<FeedbackPresentation> presentation{
      FeedbackPresentation(std::string(FeedbackStateText::listening), "00:00", 0,
                           std::string(FeedbackStateText::listening)),
      &objectWillChange};
};

}  // namespace quorvane
