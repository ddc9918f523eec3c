#include "modules/feedback/FeedbackOverlayContent.h"

#include "modules/feedback/FeedbackStateText.h"
#include "modules/feedback/FeedbackWaveformGeometry.h"
#include "platform/foundation/ReferenceDate.h"

namespace quorvane {

namespace {

constexpr double kProcessingLevel = 0.025;
constexpr double kProcessingSpeed = 0.4;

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
  return animate ? platform::secondsSinceReferenceDate(secondsSinceUnixEpoch) : 0.0;
}

}  // namespace quorvane
