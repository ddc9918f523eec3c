/*
 * Runs live transcription over a capture that the audio processor keeps growing.
 * startStreamTranscription asks for permission, starts recording, then blocks its caller in
 * realtimeLoop, where each pass copies the newly captured samples, waits when under a second of
 * audio is new or the voice gate finds silence, and otherwise transcribes the capture from the end
 * of the last confirmed segment. The trailing segments of each result stay unconfirmed and the
 * ones before them are confirmed. Capture-buffer and decoding-progress callbacks are posted to the
 * serial updates queue and only then touch the state. Every State change goes through assign under
 * operation_, and clearing isRecording ends the loop on its next pass.
 */
#include "engine/dazivizi/core/audio/AudioStreamTranscriber.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/TextUtilities.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/ErrorDescription.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"

namespace dazivizi {

namespace {

// How long wait sleeps between looks at the capture when there is too little new audio or no
// voice.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// User-perceived characters (grapheme clusters), as a text's length is counted.
std::size_t characterCount(const std::string& text) {
  // Empty text is 0 without touching ICU.
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // Created once per thread and then reused, so status only reflects that first creation.
  thread_local std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // Without a break iterator the count falls back to code points: "e" followed by a combining
  // accent is then 2 instead of 1.
  if (!breaks) return static_cast<std::size_t>(unicode.countChar32());
  breaks->setText(unicode);
  std::size_t count = 0;
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
    ++count;
  }
  return count;
}

// A whole number of fallbacks, within the integer range whatever the timings hold.
std::int64_t fallbackCount(double value) {
  // NaN, infinities, zero and negatives all count as no fallbacks.
  if (!std::isfinite(value) || value <= 0) return 0;
  // 9.0e18 lies just below 2^63 (about 9.22e18), so every value that reaches the cast fits; larger
  // ones saturate. Fractions are cut, so 2.7 gives 2.
  if (value >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Whether `run` appears in `list` as a contiguous stretch of equal segments.
bool containsRun(const std::vector<TranscriptionSegment>& list,
                 const std::vector<TranscriptionSegment>& run) {
  // std::search finds an empty run at the start of any non-empty list, so the emptiness test keeps
  // an empty run from counting as contained.
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end() &&
         !run.empty();
}

// The default sleep: waits the full duration unless the stop token fires first, and throws
// CancellationError when it does.
void steadySleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait ends only by timeout or stop request; stop_requested
  // tells the two apart.
  if (woken.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested()) {
    throw platform::CancellationError();
  }
}

}  // namespace

std::shared_ptr<AudioStreamTranscriber> AudioStreamTranscriber::create(
    std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer,
    std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
    std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    std::int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback,
    Services services) {
  // Checked before the moves below, because the processor is copied into the task and then moved
  // into create.
  if (!audioProcessor) throw std::invalid_argument("a streaming transcriber needs audio");
  // Fresh timings and progress for this transcriber; the same audio processor serves the task and
  // the capture.
  auto task = std::make_shared<TranscribeTask>(
      TranscriptionTimings(), std::make_shared<Progress>(), audioProcessor, std::move(audioEncoder),
      std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder),
      std::move(tokenizer));
  return create(std::move(task), std::move(audioProcessor), std::move(decodingOptions),
                requiredSegmentsForConfirmation, silenceThreshold, compressionCheckWindow, useVAD,
                std::move(stateChangeCallback), std::move(services));
}

std::shared_ptr<AudioStreamTranscriber> AudioStreamTranscriber::create(
    std::shared_ptr<TranscribeTask> transcribeTask, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, std::int64_t requiredSegmentsForConfirmation,
    float silenceThreshold, std::int64_t compressionCheckWindow, bool useVAD,
    StateChangeCallback stateChangeCallback, Services services) {
  if (!transcribeTask || !audioProcessor) {
    throw std::invalid_argument("a streaming transcriber needs a transcribe task and audio");
  }
  // Always owned by a shared_ptr, which weak_from_this in the start and transcribe paths needs.
  return std::shared_ptr<AudioStreamTranscriber>(new AudioStreamTranscriber(
      std::move(transcribeTask), std::move(audioProcessor), std::move(decodingOptions),
      requiredSegmentsForConfirmation, silenceThreshold, compressionCheckWindow, useVAD,
      std::move(stateChangeCallback), std::move(services)));
}

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<TranscribeTask> transcribeTask, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, std::int64_t requiredSegmentsForConfirmation,
    float silenceThreshold, std::int64_t compressionCheckWindow, bool useVAD,
    StateChangeCallback stateChangeCallback, Services services)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(std::max<std::int64_t>(0, requiredSegmentsForConfirmation)),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(std::max<std::int64_t>(0, compressionCheckWindow)),
      transcribeTask_(std::move(transcribeTask)),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      services_(std::move(services)) {
  // Unset services get defaults: the PulseAudio-backed permission check, the stop-aware
  // steadySleep and a new serial queue.
  if (!services_.requestRecordPermission) {
    services_.requestRecordPermission = [] { return AudioProcessor::requestRecordPermission(); };
  }
  if (!services_.sleep) services_.sleep = steadySleep;
  if (!services_.updates) services_.updates = std::make_shared<platform::SerialQueue>();
}

template <class Change>
void AudioStreamTranscriber::assign(Change&& change) {
  // Callers hold operation_, so the callback runs under that lock; each assign reports on its own,
  // so one step can report several changes.
  const State old = state_;
  change(state_);
  if (stateChangeCallback_) stateChangeCallback_(old, state_);
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
  std::lock_guard lock(operation_);
  return state_;
}

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop) {
  {
    std::lock_guard lock(operation_);
    // Checked again after the permission request, which runs without the lock and may take long.
    if (state_.isRecording) return;
  }
  if (!services_.requestRecordPermission()) {
    Logging::error("Microphone access was not granted.");
    return;
  }
  {
    std::lock_guard lock(operation_);
    // Another start got here first while this one waited for the answer.
    if (state_.isRecording) return;
    assign([](State& state) { state.isRecording = true; });
  }
  const std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
  try {
    audioProcessor_->startRecordingLive(
        std::nullopt, [weak, updates = services_.updates](const std::vector<float>&) {
          updates->submit([weak] {
            if (auto self = weak.lock()) self->onAudioBufferCallback();
          });
        });
  } catch (...) {
    // Puts isRecording back and stops any capture before passing the failure on.
    stopStreamTranscription();
    throw;
  }
  Logging::info("Realtime transcription has started");
  // Blocks the caller until recording stops or a pass throws.
  realtimeLoop(stop);
}

void AudioStreamTranscriber::stopStreamTranscription() {
  {
    std::lock_guard lock(operation_);
    // Clearing the flag first makes realtimeLoop return on its next check.
    assign([](State& state) { state.isRecording = false; });
  }
  // Not under the operation lock: stopping waits for the capture's delivery thread.
  audioProcessor_->stopRecording();
  Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::realtimeLoop(std::stop_token stop) {
  // Kept across passes so each updateAudioSamples copies only the samples added since the previous
  // one.
  AudioSampleSnapshot captured;
  while (true) {
    {
      std::lock_guard lock(operation_);
      if (!state_.isRecording) return;
    }
    // Any failure, including cancellation through the stop token, stops recording and is rethrown;
    // the two catches differ only in how the error is described.
    try {
      transcribeCurrentBuffer(captured, stop);
    } catch (const VuvezurOrovo& failure) {
      Logging::error("Error: " + failure.errorDescription());
      stopStreamTranscription();
      throw;
    } catch (...) {
      Logging::error("Error: " + platform::errorDescription(std::current_exception()));
      stopStreamTranscription();
      throw;
    }
  }
}

void AudioStreamTranscriber::wait(std::stop_token stop) {
  {
    std::lock_guard lock(operation_);
    // The placeholder is shown only while no text is in progress, so partial text stays on screen.
    if (state_.currentText.empty()) {
      assign([](State& state) { state.currentText = waitingText; });
    }
  }
  // Outside the lock so queued callbacks can update the state during the sleep; throws on stop.
  services_.sleep(kPollInterval, stop);
}

void AudioStreamTranscriber::transcribeCurrentBuffer(AudioSampleSnapshot& captured,
                                                     std::stop_token stop) {
  if (stop.stop_requested()) throw platform::CancellationError();
  // Only what arrived since the last look is copied out of the capture (under its lock).
  audioProcessor_->updateAudioSamples(captured);
  const std::vector<float>& samples = captured.samples;
  {
    std::unique_lock lock(operation_);
    const auto length = static_cast<std::int64_t>(samples.size());
    // lastBufferSize changes only when a pass transcribes, so audio from skipped passes keeps
    // adding up until more than a second is new.
    const float newSeconds = static_cast<float>(length - state_.lastBufferSize) /
                             static_cast<float>(AudioProcessor::sampleRate);
    // Negated so that a NaN or a shrunken capture (negative seconds) also waits.
    if (!(newSeconds > 1.0f)) {
      lock.unlock();
      wait(stop);
      return;
    }
    if (useVAD_) {
      const std::vector<float> energies = audioProcessor_->relativeEnergy();
      // Each value measures one captured buffer, which lasts as long as the buffers of this
      // capture do on average, not a fixed tenth of a second: the gate looks at as many values
      // as cover the new audio.
      float seconds = newSeconds;
      if (!energies.empty() && !samples.empty()) {
        const float valueSeconds = static_cast<float>(samples.size()) /
                                   static_cast<float>(energies.size()) /
                                   static_cast<float>(AudioProcessor::sampleRate);
        // Example: 3 s of new audio in buffers of 0.3 s each gives 3 × (0.1 / 0.3) = 1 s for the
        // gate.
        seconds = newSeconds * (0.1f / valueSeconds);
      }
      if (!AudioProcessor::isVoiceDetected(energies, seconds, silenceThreshold_)) {
        Logging::debug("No voice detected, skipping transcribe");
        lock.unlock();
        wait(stop);
        return;
      }
    }
    // Recorded before transcribing, so the next pass measures from this point even if
    // transcription is slow.
    assign([&](State& state) { state.lastBufferSize = length; });
  }

  // Runs without operation_, so the progress callbacks can update currentText while decoding goes
  // on.
  const auto result = transcribeAudioSamples(samples, stop);
  const std::vector<TranscriptionSegment> segments = result->segments();

  std::lock_guard lock(operation_);
  assign([](State& state) { state.currentText.clear(); });
  assign([](State& state) { state.unconfirmedText.clear(); });
  const auto required = static_cast<std::size_t>(requiredSegmentsForConfirmation_);
  // Example: with 2 required and 5 segments, the first 3 are confirmed and the last 2 stay
  // unconfirmed; with 2 or fewer all stay unconfirmed, and an empty result clears them.
  if (segments.size() > required) {
    const auto split = segments.end() - static_cast<std::ptrdiff_t>(required);
    std::vector<TranscriptionSegment> confirmed(segments.begin(), split);
    std::vector<TranscriptionSegment> remaining(split, segments.end());
    // Only a result that reaches past the last confirmed end confirms anything, which keeps
    // already confirmed audio from being added again.
    if (confirmed.back().end > state_.lastConfirmedSegmentEndSeconds) {
      const float end = confirmed.back().end;
      assign([&](State& state) { state.lastConfirmedSegmentEndSeconds = end; });
      // Skips a run that is already in the list segment for segment.
      if (!containsRun(state_.confirmedSegments, confirmed)) {
        assign([&](State& state) {
          state.confirmedSegments.insert(state.confirmedSegments.end(), confirmed.begin(),
                                         confirmed.end());
        });
      }
    }
    assign([&](State& state) { state.unconfirmedSegments = std::move(remaining); });
  } else {
    assign([&](State& state) { state.unconfirmedSegments = segments; });
  }
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(
    const std::vector<float>& samples, std::stop_token stop) {
  // A copy per run; clipping at the last confirmed end makes decoding skip audio that is already
  // confirmed.
  DecodingOptions options = decodingOptions_;
  {
    std::lock_guard lock(operation_);
    options.clipTimestamps = {state_.lastConfirmedSegmentEndSeconds};
  }
  const std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
  TranscriptionCallback callback =
      [weak, updates = services_.updates, options,
       window = compressionCheckWindow_](const TranscriptionProgress& progress) {
        // The progress update goes to the serial queue, while the early-stop decision is made
        // right here on the decoding thread.
        updates->submit([weak, progress] {
          if (auto self = weak.lock()) self->onProgressCallback(progress);
        });
        return shouldStopEarly(progress, options, window);
      };
  auto result = transcribeTask_->run(samples, options, callback, stop);
  // A missing result is treated as a failure, which ends the realtime loop.
  if (!result) throw VuvezurOrovo::transcriptionFailed("The transcription gave no result");
  return result;
}

// false stops decoding early and nullopt lets it continue; true is never returned.
std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            std::int64_t compressionCheckWindow) {
  const auto window = static_cast<std::size_t>(std::max<std::int64_t>(0, compressionCheckWindow));
  // Example: with a window of 40 and 60 tokens, only the last 40 are compressed; a ratio above the
  // threshold suggests repeating text.
  if (progress.tokens.size() > window && options.compressionRatioThreshold) {
    const std::vector<std::int64_t> recent(
        progress.tokens.end() - static_cast<std::ptrdiff_t>(window), progress.tokens.end());
    if (TextUtilities::compressionRatio(recent) > *options.compressionRatioThreshold) return false;
  }
  if (progress.avgLogprob && options.logProbThreshold &&
      *progress.avgLogprob < *options.logProbThreshold) {
    return false;
  }
  return std::nullopt;
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
  std::lock_guard lock(operation_);
  const std::int64_t fallbacks = fallbackCount(progress.timings.totalDecodingFallbacks);
  // Shorter text with an unchanged fallback count starts a new window; shorter text after a
  // fallback is a retry of the same window, whose earlier text is dropped.
  if (characterCount(progress.text) < characterCount(state_.currentText)) {
    if (fallbacks == state_.currentFallbacks) {
      // The decoder moved on to a new window: the previous window's text becomes a line.
      assign([](State& state) { state.unconfirmedText.push_back(state.currentText); });
    } else {
      Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
  }
  // Stores the count as well, so the next call can tell a retry from a new window.
  assign([&](State& state) { state.currentText = progress.text; });
  assign([&](State& state) { state.currentFallbacks = fallbacks; });
}

void AudioStreamTranscriber::onAudioBufferCallback() {
  std::lock_guard lock(operation_);
  // Takes the processor's sample lock while holding operation_, so that lock is always taken
  // second.
  const auto energies = audioProcessor_->relativeEnergy();
  assign([&](State& state) { state.bufferEnergy = energies; });
}

}  // namespace dazivizi
