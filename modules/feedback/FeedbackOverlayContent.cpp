/*
 * Works out what the overlay card draws and says for one presentation, and whether its timeline
 * animates. Processing and waiting for the model share one look: a small fixed level on slowed
 * time. The code picks that look by comparing the presentation's text with the state words. The
 * timeline turns the host's wall-clock seconds into a phase only while animating.
 */
#include "modules/feedback/FeedbackOverlayContent.h"

#include "modules/feedback/FeedbackStateText.h"
#include "modules/feedback/FeedbackWaveformGeometry.h"
#include "platform/foundation/ReferenceDate.h"

namespace quorvane {

namespace {

constexpr double kProcessingLevel = 0.025;
constexpr double kProcessingSpeed = 0.4;

// Waiting for the model looks like processing: both work on a recording that has ended.
bool processes(const FeedbackPresentation& presentation) {
  return presentation.text == FeedbackStateText::processing ||
         presentation.text == FeedbackStateText::waitingForModel;
}

}  // namespace

double FeedbackOverlayContent::waveformLevel() const {
  // The live level is ignored while processing, so the bars no longer follow the microphone.
  return processes(presentation) ? kProcessingLevel : presentation.level;
}

double FeedbackOverlayContent::waveformPhase() const {
  // The phase is scaled rather than offset, so 10 s of host time becomes 4 s of waveform time.
  return processes(presentation) ? phase * kProcessingSpeed : phase;
}

std::string FeedbackOverlayContent::accessibilityText() const {
  // With no notice the label is used alone, with no trailing ". ".
  if (!presentation.notice) return presentation.accessibilityLabel;
  return presentation.accessibilityLabel + ". " + *presentation.notice;
}

bool FeedbackOverlayTimeline::isActive(const FeedbackPresentation& presentation) {
  return presentation.text == FeedbackStateText::listening || processes(presentation);
}

bool FeedbackOverlayTimeline::shouldAnimate(const FeedbackPresentation& presentation,
                                            bool isVisible, bool reducedMotion,
                                            bool systemReducedMotion) {
  // Either the overlay's own setting or the system setting is enough to stop the motion.
  return FeedbackWaveformGeometry::shouldAnimate(isVisible, reducedMotion || systemReducedMotion,
                                                 isActive(presentation));
}

double FeedbackOverlayTimeline::phase(bool animate, double secondsSinceUnixEpoch) {
  // While not animating the phase is 0, so the bars hold their phase-0 shape.
  return animate ? platform::secondsSinceReferenceDate(secondsSinceUnixEpoch) : 0.0;
}

}  // namespace quorvane
