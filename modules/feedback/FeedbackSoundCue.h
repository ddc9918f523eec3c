#pragma once

#include <string_view>

namespace quorvane {

enum class FeedbackSoundCue { start, stop, success, failure };

// The freedesktop sound-theme event name that plays the cue.
std::string_view systemSoundName(FeedbackSoundCue cue);

}  // namespace quorvane
