#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/TranscribeTask.h"
#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/TranscriptionResult.h"
#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "platform/foundation/Executor.h"

namespace dazivizi {

// Transcribes live microphone audio while it is captured: the audio processor records into its
// growing buffer, and a loop re-transcribes that buffer from the end of the last confirmed segment
// whenever more than a second of new audio has arrived (holding voice, when gated). Segments are
// confirmed once enough later segments follow them and never change again; the rest are
// unconfirmed and replaced by the next pass. Every assignment to the state is reported to the
// state callback with the state before and after it.
//
// Operations are serialised: one runs at a time, and another may run only while one waits (for a
// pass, a pause or the permission answer). Capture and progress updates reach the object through
// its update queue, holding it weakly; the state callback runs inside the operation that made the
// assignment. startStreamTranscription() blocks until the loop ends, so a caller runs it on a
// thread of its own and stops it from another.
class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
 public:
  struct State {
    bool isRecording = false;
    std::int64_t currentFallbacks = 0;
    std::int64_t lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    std::vector<float> bufferEnergy;
    std::string currentText;
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::string> unconfirmedText;
    friend bool operator==(const State&, const State&) = default;
  };
  using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

  // What the platform offers the loop; each has a live default.
  struct Services {
    // Whether recording is allowed; default AudioProcessor::requestRecordPermission().
    std::function<bool()> requestRecordPermission;
    // Waits for the duration unless stopped first (then throws platform::CancellationError);
    // default: the steady clock.
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
    // Where capture and progress updates are applied, one after the other; default: a worker
    // of the object's own.
    std::shared_ptr<platform::WorkerQueue> updates;
  };

  static constexpr const char* waitingText = "Waiting for speech...";

  // Every pass runs one transcribe task made here from the stages, the audio processor, fresh
  // timings and a new progress. Negative counts are taken as 0.
  static std::shared_ptr<AudioStreamTranscriber> create(
      std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const WhisperTokenizer> tokenizer,
      std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
      std::int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
      std::int64_t compressionCheckWindow = 60, bool useVAD = true,
      StateChangeCallback stateChangeCallback = {}, Services services = {});
  // The same with a transcribe task of the caller's own.
  static std::shared_ptr<AudioStreamTranscriber> create(
      std::shared_ptr<TranscribeTask> transcribeTask,
      std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
      std::int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
      std::int64_t compressionCheckWindow = 60, bool useVAD = true,
      StateChangeCallback stateChangeCallback = {}, Services services = {});

  // Starts capture on the default input and runs the loop until it ends. Returns at once while
  // streaming already runs, and without starting when permission is refused. Throws, after
  // stopping capture, when the capture cannot start or a loop iteration fails.
  void startStreamTranscription(std::stop_token stop = {});
  // Ends streaming after the iteration in progress and stops capture; does not wait.
  void stopStreamTranscription();

  State state() const;

  // false (stop the window) when the last `compressionCheckWindow` tokens compress better than
  // the threshold or the average log-probability falls below its threshold; none otherwise. An
  // absent threshold switches its rule off.
  static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress,
                                             const DecodingOptions& options,
                                             std::int64_t compressionCheckWindow);

 private:
  AudioStreamTranscriber(std::shared_ptr<TranscribeTask> transcribeTask,
                         std::shared_ptr<AudioProcessing> audioProcessor,
                         DecodingOptions decodingOptions,
                         std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                         std::int64_t compressionCheckWindow, bool useVAD,
                         StateChangeCallback stateChangeCallback, Services services);

  void realtimeLoop(std::stop_token stop);
  // One iteration; `captured` is the loop's own copy of the capture's samples.
  void transcribeCurrentBuffer(AudioSampleSnapshot& captured, std::stop_token stop);
  std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                              std::stop_token stop);
  void onAudioBufferCallback();
  void onProgressCallback(const TranscriptionProgress& progress);
  // The waiting iteration: the waiting text while nothing is shown, then a pause.
  void wait(std::stop_token stop);
  // Applies one assignment and reports it; the operation lock is held.
  template <class Change>
  void assign(Change&& change);

  // Held by each operation except while it waits; recursive, so the state callback may read the
  // state or stop streaming.
  mutable std::recursive_mutex operation_;
  State state_;
  StateChangeCallback stateChangeCallback_;
  std::int64_t requiredSegmentsForConfirmation_;
  bool useVAD_;
  float silenceThreshold_;
  std::int64_t compressionCheckWindow_;
  std::shared_ptr<TranscribeTask> transcribeTask_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  DecodingOptions decodingOptions_;
  Services services_;
};

}  // namespace dazivizi
