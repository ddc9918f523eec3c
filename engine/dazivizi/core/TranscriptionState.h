#pragma once

#include <string_view>

namespace dazivizi {

// The coarse phase of a file transcription, reported to the facade's state callback.
enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing", "Finished".
std::string_view description(TranscriptionState state);

}  // namespace dazivizi
