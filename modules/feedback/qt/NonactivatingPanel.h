#pragma once

#include <chrono>
#include <memory>

#include <QTimer>
#include <QWidget>

#include "modules/feedback/FeedbackPanel.h"
#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/FeedbackViewModel.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// The overlay window: a borderless, translucent tool window that floats above other windows on
// every desktop, never takes the keyboard focus or activates the application, and lets the mouse
// through. It draws the overlay card from the view model and, while the overlay is visible,
// active and motion is allowed, redraws it at most 30 times a second so that the waveform moves.
class NonactivatingPanel final : public QWidget, public FeedbackPanel {
 public:
  // `systemReducedMotion` is the desktop's setting; `clock` gives the waveform's phase.
  NonactivatingPanel(std::shared_ptr<FeedbackViewModel> viewModel,
                     std::shared_ptr<FeedbackReducedMotionProviding> systemReducedMotion,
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

  // Whether the timeline runs, its spacing between frames, and the phase the card was last drawn
  // with.
  bool isAnimating() const { return timeline_.isActive(); }
  std::chrono::milliseconds timelineInterval() const { return timeline_.intervalAsDuration(); }
  double lastPhase() const { return lastPhase_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void scheduleRefresh();
  void refresh();
  bool shouldAnimate() const;

  std::shared_ptr<FeedbackViewModel> viewModel_;
  std::shared_ptr<FeedbackReducedMotionProviding> systemReducedMotion_;
  std::shared_ptr<const platform::Clock> clock_;
  platform::Subscription modelChanges_;
  QTimer timeline_;
  bool refreshPending_ = false;
  double lastPhase_ = 0;
};

}  // namespace quorvane
