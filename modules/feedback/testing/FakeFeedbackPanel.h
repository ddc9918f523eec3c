/*
 * Stores frame, visibility and opacity in plain fields and counts the calls that change them.
 * Tests can then check what an adapter did to its window without opening one.
 */
#pragma once

#include <optional>
#include <vector>

#include "modules/feedback/FeedbackPanel.h"

namespace quorvane::testing {

// A panel without a window: keeps its frame, visibility and opacity, and the screen it is on.
class FakeFeedbackPanel final : public FeedbackPanel {
 public:
  FeedbackRect frame() const override { return frame_; }
  void setFrame(const FeedbackRect& frame) override {
    frame_ = frame;
    ++setFrameCount;
  }
  // Changes only the position and, unlike setFrame, is not counted.
  void setFrameOrigin(FeedbackPoint origin) override {
    frame_.x = origin.x;
    frame_.y = origin.y;
  }
  bool isVisible() const override { return visible_; }
  void orderFrontRegardless() override {
    visible_ = true;
    ++orderFrontCount;
  }
  void orderOut() override {
    visible_ = false;
    ++orderOutCount;
  }
  double alphaValue() const override { return alpha_; }
  void setAlphaValue(double alpha) override {
    alpha_ = alpha;
    // Every value set is appended, so the steps of a fade can be checked in order.
    alphas.push_back(alpha);
  }
  std::optional<FeedbackRect> screenVisibleFrame() const override { return visibleFrame; }

  // Public, so a test can change the screen or empty it to model having no screen.
  std::optional<FeedbackRect> visibleFrame = FeedbackRect{0, 0, 1440, 820};
  int setFrameCount = 0;
  int orderFrontCount = 0;
  int orderOutCount = 0;
  std::vector<double> alphas;

 private:
  // Starts as a 360 × 76 card at the origin, hidden and fully opaque.
  FeedbackRect frame_{0, 0, 360, 76};
  bool visible_ = false;
  double alpha_ = 1;
};

}  // namespace quorvane::testing
