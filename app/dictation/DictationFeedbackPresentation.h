#pragma once

#include "app/dictation/DictationActionRouter.h"
#include "modules/feedback/DictationFeedbackController.h"

namespace quorvane {

// Shows a router's feedback signal on the overlay: a state of the same name (listening from an
// elapsed time of 0), or the busy notice, which leaves the overlay's state as it is.
void present(DictationActionRouter::Feedback feedback, DictationFeedbackController& overlay);

}  // namespace quorvane
