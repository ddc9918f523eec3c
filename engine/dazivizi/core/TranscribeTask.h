#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/dazivizi/core/AudioEncoder.h"
#include "engine/dazivizi/core/AudioStageOutputTypes.h"
#include "engine/dazivizi/core/DecodingInputs.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/DecodingResult.h"
#include "engine/dazivizi/core/FeatureExtractor.h"
#include "engine/dazivizi/core/Progress.h"
#include "engine/dazivizi/core/SeekClip.h"
#include "engine/dazivizi/core/TextDecoding.h"
#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/TranscriptionResult.h"
#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/core/text/WhisperTokenizer.h"
#include "engine/deriviz-core/PropertyLock.h"
#include "platform/ml/Half.h"

namespace dazivizi {

// One transcription run over one array of 16 kHz mono samples: the decoder's prompt state is
// prepared once, then the samples are walked in windows (pad or trim, log-mel, encoder, decoding
// with temperature fallback, segments) and the run's result is built. Made for one run and not
// reused. The operations are virtual so that a subclass changes every road through them.
class TranscribeTask {
 public:
  using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

  // A null progress gets a new one, a null audio processor a new AudioProcessor.
  TranscribeTask(const TranscriptionTimings& currentTimings, std::shared_ptr<Progress> progress,
                 std::shared_ptr<AudioProcessing> audioProcessor,
                 std::shared_ptr<AudioEncoding> audioEncoder,
                 std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<SegmentSeeking> segmentSeeker,
                 std::shared_ptr<TextDecoding> textDecoder,
                 std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual ~TranscribeTask() = default;
  TranscribeTask(const TranscribeTask&) = delete;
  TranscribeTask& operator=(const TranscribeTask&) = delete;

  // The run's timings; progress reports read them from other threads, so they sit behind a lock.
  virtual TranscriptionTimings timings() const;
  virtual void setTimings(const TranscriptionTimings& timings);
  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);

  const std::shared_ptr<Progress>& progress() const { return progress_; }

  // Called for every window once its samples are fitted, before the mel stage.
  virtual void windowPreprocess(const AudioProcessorOutputType& audio, std::int64_t seek,
                                std::int64_t segmentSize);
  // The segments kept for a window that produced some; the task's own keeps them all.
  virtual std::vector<TranscriptionSegment> windowPostProcess(
      std::int64_t seek, std::int64_t segmentSize,
      std::vector<TranscriptionSegment> originalSegments);

  // Blocking. Throws the first failure of a stage unchanged, VuvezurOrovo::transcriptionFailed
  // when a stage answers nothing, and platform::CancellationError once `stop` is requested
  // (seen before the mel stage, the encoder and the decode step of each window).
  virtual std::shared_ptr<TranscriptionResult> run(
      const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});

  // The text of the tokens below the first special token, horizontal white space trimmed; the
  // language "en" when none was found; no seek time.
  virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
      const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
      std::optional<std::string> language, const TranscriptionTimings& timings);

  // The temperatures of one window's tries, in half precision: T + i × D for i = 0 … count,
  // each product and sum rounded to half precision. A negative count gives the first alone.
  static std::vector<platform::ml::Half> temperatureLadder(const DecodingOptions& options);
  // A half-precision value as the shortest decimal that reads back as it ("0.5996", "1.0").
  static std::string describe(platform::ml::Half value);

 protected:
  // What the decode step shares with the window loop for the whole run.
  struct RunState {
    std::shared_ptr<DecodingInputsType> decoderInputs;
    std::optional<std::string> detectedLanguage;
    std::int64_t fallbackCount = 0;
    std::int64_t prefilledCacheSize = 0;
    std::optional<DecodingOptions> callerOptions;
  };

  // Decodes one window through the ladder of temperatures; the result of the last try made.
  virtual DecodingResult decodeWithFallback(RunState& state,
                                            const AudioEncoderOutputType& encoderSegment,
                                            const DecodingOptions& decodingOptions,
                                            const TranscriptionCallback& callback,
                                            std::stop_token stop);

 private:
  template <class Change>
  void updateTimings(Change&& change) {
    timings_->modify(std::forward<Change>(change));
  }
  std::string promptDescription(const DecodingInputsType& inputs) const;

  // One window of a clip as the loop handed it to the decoder.
  struct DecodedWindow {
    std::int64_t seek = 0;
    std::int64_t segmentSize = 0;
    SeekClip clip;
    // The progress already completed when the clip began.
    std::int64_t clipProgressBase = 0;
  };
  // What the run's windows have kept so far.
  struct RunOutput {
    std::vector<TranscriptionSegment> segments;
    std::vector<std::int64_t> tokens;
  };

  // Completes a decoded window: finds its segments and the next seek, times its words, keeps its
  // segments and leaves the decoder inputs prefilled for the next window, also when the window
  // gave no segments. Answers where the next window starts.
  std::int64_t completeWindow(RunState& state, const DecodingResult& result,
                              const DecodingOptions& options,
                              const std::optional<DecodingOptions>& callerOptions,
                              const DecodedWindow& window, RunOutput& output);
  // The window's segments with their words timed from the alignment weights; segments of no
  // length are left out.
  std::optional<std::vector<TranscriptionSegment>> timeWords(
      const RunState& state, const platform::ml::MultiArray& alignmentWeights,
      const DecodingOptions& options, const WhisperTokenizer& tokenizer,
      const DecodedWindow& window, const std::vector<TranscriptionSegment>& segments);
  // Hands a window's segments to the subclass and the discovery callback, then adds them to the
  // run's output.
  void keepWindowSegments(std::vector<TranscriptionSegment> found, const DecodingOptions& options,
                          const DecodedWindow& window, RunOutput& output);
  // Back to the prefilled state, closing every position up to the caller's sample length.
  static void resetDecoderInputs(RunState& state,
                                 const std::optional<DecodingOptions>& callerOptions);

  const std::shared_ptr<deriviz::PropertyLock<TranscriptionTimings>> timings_;
  const std::shared_ptr<Progress> progress_;
  const std::shared_ptr<AudioEncoding> audioEncoder_;
  const std::shared_ptr<FeatureExtracting> featureExtractor_;
  const std::shared_ptr<SegmentSeeking> segmentSeeker_;
  const std::shared_ptr<TextDecoding> textDecoder_;
  const std::shared_ptr<AudioProcessing> audioProcessor_;
  mutable std::mutex mutex_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
};

}  // namespace dazivizi
