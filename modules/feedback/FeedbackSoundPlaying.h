#pragma once

#include "modules/feedback/FeedbackSoundCue.h"

namespace quorvane {

// Plays one cue. Never fails towards the caller.
class FeedbackSoundPlaying {
 public:
  virtual ~FeedbackSoundPlaying() = default;
  virtual void play(FeedbackSoundCue cue) = 0;
};

}  // namespace quorvane
