#pragma once

namespace quorvane {

// The overlay card's size; the panel is sized from it and the card is framed to it.
struct FeedbackOverlayLayout {
  static constexpr double width = 360;
  static constexpr double height(bool hasNotice) { return hasNotice ? 100 : 76; }
};

}  // namespace quorvane
