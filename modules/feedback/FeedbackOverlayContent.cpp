#include "modules/feedback/FeedbackOverlayContent.h"

#include "modules/feedback/FeedbackStateText.h"
#include "modules/feedback/FeedbackWaveformGeometry.h"

namespace quorvane {

namespace {

constexpr double kProcessingLevel = 0.025;
constexpr double kProcessingSpeed = 0.4;
// 2001-01-01T00:00:00Z in Unix time.
constexpr double kReferenceDate = 978307200;

}  // namespace

double FeedbackOverlayContent::waveformLevel() const {
  return presentation.text == FeedbackStateText::processing ? kProcessingLevel : presentation.level;
}

double FeedbackOverlayContent::waveformPhase() const {
  return presentation.text == FeedbackStateText::processing ? phase * kProcessingSpeed : phase;
}

std::string FeedbackOverlayContent::accessibilityText() const {
  if (!presentation.notice) return presentation.accessibilityLabel;
  return presentation.accessibilityLabel + ". " + *presentation.notice;
}

bool FeedbackOverlayTimeline::isActive(const FeedbackPresentation& presentation) {
  return presentation.text == FeedbackStateText::listening ||
         presentation.text == FeedbackStateText::processing;
}

bool FeedbackOverlayTimeline::shouldAnimate(const FeedbackPresentation& presentation,
                                            bool isVisible, bool reducedMotion,
                                            bool systemReducedMotion) {
  return FeedbackWaveformGeometry::shouldAnimate(isVisible, reducedMotion || systemReducedMotion,
                                                 isActive(presentation));
}

double FeedbackOverlayTimeline::phase(bool animate, double secondsSinceUnixEpoch) {
  return animate ? secondsSinceUnixEpoch - kReferenceDate : 0.0;
}

}  // namespace quorvane
