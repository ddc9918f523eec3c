/*
 * Names the sound-theme event played for each dictation cue.
 */
#include "modules/feedback/FeedbackSoundCue.h"

namespace quorvane {

std::string_view systemSoundName(FeedbackSoundCue cue) {
  switch (cue) {
    case FeedbackSoundCue::start:
      return "message-new-instant";
    case FeedbackSoundCue::stop:
      return "message";
    case FeedbackSoundCue::success:
      return "complete";
    case FeedbackSoundCue::failure:
      return "dialog-error";
  }
  // A value outside the enum plays the failure sound.
  return "dialog-error";
}

}  // namespace quorvane
