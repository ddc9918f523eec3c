#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QWidget>

#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/FeedbackPanel.h"
#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/FeedbackScheduling.h"
#include "modules/feedback/FeedbackViewModel.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// The overlay window: a borderless, translucent tool window that floats above other windows on
// every desktop, never takes the keyboard focus or activates the application, and lets the mouse
// through. It draws the overlay card from the view model and, while the overlay is visible,
// active and motion is allowed, redraws it on a timeline so that the waveform moves.
//
// Every redraw of its own goes through one frame request: model changes, resizes and the
// timeline's ticks all ask for the next frame, which draws the model as it stands then, never
// sooner than 1/30 s after the previous frame. Changes that arrive between two frames are drawn
// together, and a frame never sees a window resized for a card the model does not hold yet.
class NonactivatingPanel final : public QWidget, public FeedbackPanel {
 public:
  // `systemReducedMotion` is the desktop's setting; `scheduler` times the frames on the overlay's
  // monotonic clock; `clock` gives the waveform's phase.
  NonactivatingPanel(std::shared_ptr<FeedbackViewModel> viewModel,
                     std::shared_ptr<FeedbackReducedMotionProviding> systemReducedMotion,
                     std::shared_ptr<FeedbackScheduling> scheduler,
                     std::shared_ptr<const platform::Clock> clock);
  ~NonactivatingPanel() override;

  static bool canBecomeKey() { return false; }
  static bool canBecomeMain() { return false; }

  FeedbackRect frame() const override;
  void setFrame(const FeedbackRect& frame) override;
  void setFrameOrigin(FeedbackPoint origin) override;
  bool isVisible() const override;
  void orderFrontRegardless() override;
  void orderOut() override;
  double alphaValue() const override;
  void setAlphaValue(double alpha) override;
  std::optional<FeedbackRect> screenVisibleFrame() const override;

  // Whether the timeline runs, and the phase the card was last drawn with.
  bool isAnimating() const { return animating_; }
  double lastPhase() const { return lastPhase_; }
  // What the card's key cap reads.
  void setKeyCapText(std::string text) { keyCapText_ = std::move(text); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void requestFrame();
  void drawFrame();
  void readModel();
  bool shouldAnimate() const;

  std::shared_ptr<FeedbackViewModel> viewModel_;
  std::shared_ptr<FeedbackReducedMotionProviding> systemReducedMotion_;
  std::shared_ptr<FeedbackScheduling> scheduler_;
  std::shared_ptr<const platform::Clock> clock_;
  platform::Subscription modelChanges_;
  std::shared_ptr<FeedbackCancellation> pendingFrame_;
  std::optional<double> lastFrameAt_;
  bool animating_ = false;
  double lastPhase_ = 0;
  std::string keyCapText_ = FeedbackOverlayContent::defaultKeyCapText;
};

}  // namespace quorvane
