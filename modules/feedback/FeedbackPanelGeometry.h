#pragma once

#include <optional>

#include "modules/feedback/FeedbackGeometry.h"
#include "modules/feedback/FeedbackPosition.h"
#include "modules/feedback/FeedbackPresentation.h"

namespace quorvane {

// Where the overlay panel goes and how big it is, as pure functions.
struct FeedbackPanelGeometry {
  // The card's size: 360 × 100 with a notice, 360 × 76 without.
  static FeedbackSize size(const FeedbackPresentation& presentation);
  // How far the panel's bottom edge sits above the bottom of the visible frame.
  static double bottomOffset(FeedbackPosition position);
  // `frame` resized for `presentation` with its bottom edge kept where it is (it grows or shrinks
  // at its top); none when it already has that size.
  static std::optional<FeedbackRect> resizedFrame(const FeedbackRect& frame,
                                                  const FeedbackPresentation& presentation);
  // Centred across the visible frame with its bottom edge `bottomOffset` above its bottom.
  static FeedbackPoint placedOrigin(const FeedbackRect& visibleFrame, const FeedbackSize& panelSize,
                                    FeedbackPosition position);
};

}  // namespace quorvane
