/*
 * Pure sizing and placement of the overlay panel. The size depends only on whether a notice is
 * shown. A resize keeps the bottom edge fixed, and the panel is centred across the visible frame
 * at a position-dependent height above its bottom.
 */
#include "modules/feedback/FeedbackPanelGeometry.h"

#include "modules/feedback/FeedbackOverlayLayout.h"

namespace quorvane {

FeedbackSize FeedbackPanelGeometry::size(const FeedbackPresentation& presentation) {
  return {FeedbackOverlayLayout::width,
          FeedbackOverlayLayout::height(presentation.notice.has_value())};
}

double FeedbackPanelGeometry::bottomOffset(FeedbackPosition position) {
  switch (position) {
    case FeedbackPosition::bottom:
      return 32;
    case FeedbackPosition::raised:
      return 96;
    case FeedbackPosition::high:
      return 176;
  }
  // A value outside the enum is placed like bottom.
  return 32;
}

std::optional<FeedbackRect> FeedbackPanelGeometry::resizedFrame(
    const FeedbackRect& frame, const FeedbackPresentation& presentation) {
  const auto target = size(presentation);
  // Exact comparison; returning none lets the caller skip setFrame when nothing changes.
  if (frame.size() == target) return std::nullopt;
  // With y growing downwards, a frame at y 500, height 76, that gains a notice keeps bottom 576
  // and gets y 476, height 100.
  return FeedbackRect{frame.x, frame.bottom() - target.height, target.width, target.height};
}

FeedbackPoint FeedbackPanelGeometry::placedOrigin(const FeedbackRect& visibleFrame,
                                                  const FeedbackSize& panelSize,
                                                  FeedbackPosition position) {
  const double middle = visibleFrame.x + visibleFrame.width / 2;
  // A visible frame at x 0, width 1440 gives middle 720, so a 360-wide panel gets x 540.
  return {middle - panelSize.width / 2,
          visibleFrame.bottom() - bottomOffset(position) - panelSize.height};
}

}  // namespace quorvane
