/*
 * Translates each router feedback signal into exactly one overlay call: four signals become a
 * state of the same name, and busy becomes the separate busy notice.
 */
#include "app/dictation/DictationFeedbackPresentation.h"

namespace quorvane {

void present(DictationActionRouter::Feedback feedback, DictationFeedbackController& overlay) {
  using Feedback = DictationActionRouter::Feedback;
  using State = DictationFeedbackController::State;
  switch (feedback) {
    case Feedback::listening:
      // Listening always restarts the overlay's elapsed time at 0.
      overlay.show(State::listening(0));
      return;
    case Feedback::processing:
      overlay.show(State::processing());
      return;
    case Feedback::cancelled:
      overlay.show(State::cancelled());
      return;
    case Feedback::failed:
      overlay.show(State::failed());
      return;
    case Feedback::busy:
      overlay.showBusy();
      return;
  }
}

}  // namespace quorvane
