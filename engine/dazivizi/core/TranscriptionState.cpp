/*
 * Maps each transcription phase to its display text.
 */
#include "engine/dazivizi/core/TranscriptionState.h"

namespace dazivizi {

std::string_view description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio:
      return "Converting Audio";
    case TranscriptionState::transcribing:
      return "Transcribing";
    case TranscriptionState::finished:
      return "Finished";
  }
  // Reached only for a value outside the three enumerators, which also reads as finished.
  return "Finished";
}

}  // namespace dazivizi
