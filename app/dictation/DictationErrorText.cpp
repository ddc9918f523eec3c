/*
 * Turns recorder and transcriber exceptions into fixed sentences for users. One entry point
 * inspects a live exception with dynamic_cast; the other rethrows a stored exception_ptr and
 * catches by type. Both share the per-error text functions and the same unknown-error fallback.
 */
#include "app/dictation/DictationErrorText.h"

#include "modules/recorder/RecorderError.h"
#include "modules/transcriber/TranscriberError.h"

namespace quorvane {
namespace {

std::string recorderText(const RecorderError& error) {
  switch (error.kind()) {
    case RecorderError::Case::inputDeviceUnavailable:
      return "The selected microphone is not available.";
    case RecorderError::Case::microphonePermissionDenied:
      return "No microphone is available. Check that PulseAudio or PipeWire has an input.";
    case RecorderError::Case::alreadyRecording:
    // Both busy cases share one sentence.
    case RecorderError::Case::captureBusy:
      return "The microphone is busy.";
    case RecorderError::Case::notRecording:
      return "Nothing was being recorded.";
    case RecorderError::Case::engineUnavailable:
      return "The microphone could not be started.";
    case RecorderError::Case::formatConversionFailed:
      return "The microphone's audio could not be converted.";
    case RecorderError::Case::fileWriteFailed:
      return "The recording could not be saved.";
  }
  // Reached only when kind() yields a value outside the listed enumerators, since every case
  // returns.
  return "The microphone could not be used.";
}

std::string transcriberText(const TranscriberError& error) {
  switch (error.errorCase()) {
    case TranscriberError::Case::modelLoadFailed:
      return "The speech model could not be loaded.";
    case TranscriberError::Case::transcriptionFailed:
      return "The speech engine could not transcribe the recording.";
    case TranscriberError::Case::audioFileUnreadable:
      return "The recording could not be read.";
    case TranscriberError::Case::unsupportedLanguage:
      // The only message that carries detail from the error: the unsupported language's text, in
      // quotes.
      return "The language \"" + error.text() + "\" is not supported.";
    case TranscriberError::Case::emptyTranscript:
      return "No speech was detected.";
  }
  return "The speech engine failed.";
}

}  // namespace

std::string userFacingText(const std::exception& failure) {
  // The recorder type is tested first, so an exception matching both types would get recorder
  // text.
  if (const auto* recorder = dynamic_cast<const RecorderError*>(&failure)) {
    return recorderText(*recorder);
  }
  if (const auto* transcriber = dynamic_cast<const TranscriberError*>(&failure)) {
    return transcriberText(*transcriber);
  }
  return "An unknown error occurred.";
}

std::string userFacingText(const std::exception_ptr& failure) {
  try {
    // The pointer must be non-null, since rethrowing a null exception_ptr is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const RecorderError& error) {
    return recorderText(error);
  } catch (const TranscriberError& error) {
    return transcriberText(error);
  } catch (...) {
    // Also catches exceptions that do not derive from std::exception.
    return "An unknown error occurred.";
  }
}

}  // namespace quorvane
