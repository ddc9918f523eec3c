#pragma once

#include <string>

#include "modules/feedback/FeedbackCardLayout.h"
#include "modules/feedback/FeedbackPresentation.h"

namespace quorvane {

// The overlay card's content for one presentation and animation phase: which parts appear and
// what the waveform draws. No state and no actions; the Qt painter draws it.
struct FeedbackOverlayContent {
  FeedbackOverlayContent(FeedbackPresentation presentation, double phase,
                         std::string keyCapText = defaultKeyCapText)
      : presentation(std::move(presentation)), phase(phase), keyCapText(std::move(keyCapText)) {}

  FeedbackPresentation presentation;
  // Animation time in seconds from the host; 0 while the host does not animate.
  double phase = 0;

  bool hasNotice() const { return presentation.notice.has_value(); }
  FeedbackCardLayout layout() const { return FeedbackCardLayout::make(hasNotice()); }
  // While processing the waveform shows a fixed middling amplitude at 0.4 of the speed.
  double waveformLevel() const;
  double waveformPhase() const;
  // The card is one accessibility element: the label, then ". " and the notice.
  std::string accessibilityText() const;
  // The key cap names the key of the Fn trigger as its key top reads, whichever shortcut is
  // configured: "fn", or "Ctrl" where the Right Control key stands in for it.
  static constexpr const char* defaultKeyCapText = "fn";
  std::string keyCapText;
};

// The overlay view's timeline: at most 30 frames a second, running only while the overlay is
// visible, motion is not reduced and the state is listening or processing.
struct FeedbackOverlayTimeline {
  static constexpr double frameInterval = 1.0 / 30.0;
  static bool isActive(const FeedbackPresentation& presentation);
  static bool shouldAnimate(const FeedbackPresentation& presentation, bool isVisible,
                            bool reducedMotion, bool systemReducedMotion);
  // The frame's phase: seconds since 1 January 2001 00:00:00 UTC while animating, else 0.
  static double phase(bool animate, double secondsSinceUnixEpoch);
};

}  // namespace quorvane
