#pragma once

#include <optional>

#include "modules/feedback/FeedbackGeometry.h"

namespace quorvane {

// The overlay window as the panel adapter and the animator see it: a borderless floating panel
// that never takes the keyboard focus. Frames are in screen coordinates. Main thread only.
class FeedbackPanel {
 public:
  virtual ~FeedbackPanel() = default;
  virtual FeedbackRect frame() const = 0;
  // Resizes and moves the panel. It is redrawn on its next frame, from the view model as it
  // stands then, so the card drawn always fits the new size.
  virtual void setFrame(const FeedbackRect& frame) = 0;
  virtual void setFrameOrigin(FeedbackPoint origin) = 0;
  // Whether the panel is on screen.
  virtual bool isVisible() const = 0;
  // Puts the panel in front without activating the application or taking the focus.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
  virtual double alphaValue() const = 0;
  virtual void setAlphaValue(double alpha) = 0;
  // The visible frame (the screen less panels and docks) of the main screen, or of the first
  // screen when there is no main one; none with no screen at all.
  virtual std::optional<FeedbackRect> screenVisibleFrame() const = 0;
};

}  // namespace quorvane
