/*
 * Transcribes a whole recording window by window and gathers the segments and text. run prepares
 * the decoder inputs once (with an optional prefill), cuts the seek clips to the audio, and walks
 * each clip in windows: pad or trim, log-mel features, encode, then decodeWithFallback tries
 * rising temperatures. completeWindow turns each decode into segments and the next seek,
 * optionally times words, and keeps the segments. RunState carries the shared decoder inputs, the
 * prefilled cache size, the detected language and the fallback count across windows, and RunOutput
 * collects tokens and segments. After each window and each failed temperature try, the decoder
 * inputs must be reset to the prefilled state before the next decode.
 */
#include "engine/dazivizi/core/TranscribeTask.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ProgressRelay.h"
#include "engine/dazivizi/core/text/TokenSampler.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/SaturatingInteger.h"
#include "engine/dazivizi/utilities/SignpostScope.h"
#include "engine/dazivizi/utilities/TranscriptionUtilities.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/ReferenceDate.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

namespace {

// Converts between sample counts and seconds everywhere below, e.g. 480000 samples are 30 s and a
// 1.5 s margin is 24000 samples.
constexpr std::int64_t kSampleRate = 16000;
using Item = Logging::Item;

using SteadyTime = std::chrono::steady_clock::time_point;
// Uses the steady clock, so stage durations are not disturbed when the wall clock is changed
// during a run.
double secondsSince(SteadyTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Formats the current UTC time for the start-of-pipeline log line; gmtime_r fills a caller-owned
// struct rather than shared static storage.
std::string dateText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

// Called between stages, so a stop request ends the run before the next model call starts instead
// of after the window.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::CancellationError();
}

// On overflow the result sticks to the limit in b's direction; e.g. clip.end minus a huge margin
// gives the minimum, which keeps the window loop's end test false rather than wrapping to a large
// positive bound.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The clips cut to the audio; empty and reversed clips are left out, since the window loop can
// only walk forward through samples that exist.
std::vector<SeekClip> clampedClips(const std::vector<SeekClip>& clips, std::int64_t count) {
  // Example with count 1000: clip (-50, 2000) becomes (0, 1000), while (1200, 1500) becomes (1000,
  // 1000) and is dropped.
  std::vector<SeekClip> kept;
  for (const auto& clip : clips) {
    const SeekClip cut{std::clamp<std::int64_t>(clip.start, 0, count),
                       std::clamp<std::int64_t>(clip.end, 0, count)};
    if (cut.start < cut.end) kept.push_back(cut);
  }
  return kept;
}

bool isHorizontalSpace(UChar32 c) {
  // Tabs are matched by hand because u_charType classes a tab as a control character, not a space
  // separator.
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Spaces, tabs and other space separators trimmed from both ends; line breaks stay.
std::string trimHorizontalSpace(const std::string& text) {
  // Walks UTF-8 code points from both ends; a malformed byte gives a negative c and stops the trim
  // there, so invalid bytes are kept. Example: "  hi\n " becomes "hi\n".
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    if (c < 0 || !isHorizontalSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV moves `previous` back one code point but never below `start`, so the two scans
    // cannot cross.
    U8_PREV(data, start, previous, c);
    if (c < 0 || !isHorizontalSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// One debug line per timed word: "[start -> end] prob: p, word: text".
void logWords(const std::vector<TranscriptionSegment>& segments) {
  Logging::debug("Word timestamps:");
  for (const auto& segment : segments) {
    // Segments without word timings contribute no lines.
    for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
      // Times are printed with three significant digits, e.g. 12.3456 prints as 12.3.
      Logging::debug(fmt::format("[{:.3g} -> {:.3g}] prob: {}, word: {}",
                                 static_cast<double>(word.start), static_cast<double>(word.end),
                                 Item(word.probability).text(), word.word));
    }
  }
}

// The alignment rows from `firstRow` on. The decoder stores a token's row by its decoder
// position, so a previous-text prompt before the start-of-transcript token moves the window's
// tokens down by the prompt's length.
platform::ml::MultiArray alignmentRowsFrom(const platform::ml::MultiArray& weights,
                                           std::int64_t firstRow) {
  // Other shapes or a non-positive row are returned unchanged. Example: shape [448, 1500] with
  // firstRow 3 gives 445 rows whose row 0 is old row 3; a firstRow beyond the row count gives zero
  // rows. Both arrays are indexed as flat row-major storage.
  const auto& shape = weights.shape();
  if (firstRow <= 0 || shape.size() != 2) return weights;
  const std::int64_t rows = std::max<std::int64_t>(shape[0] - firstRow, 0);
  const std::int64_t columns = shape[1];
  platform::ml::MultiArray shifted({rows, columns}, weights.dataType());
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) {
      shifted.setDoubleValue(r * columns + c, weights.doubleValue((r + firstRow) * columns + c));
    }
  }
  return shifted;
}

// The earliest first-token time is kept; every other field is a running sum across decodes.
void addDecoderTimings(TranscriptionTimings& into, const TranscriptionTimings& from) {
  into.firstTokenTime = std::min(into.firstTokenTime, from.firstTokenTime);
  into.decodingPredictions += from.decodingPredictions;
  into.totalDecodingLoops += from.totalDecodingLoops;
  into.decodingNonPrediction += from.decodingNonPrediction;
  into.decodingFiltering += from.decodingFiltering;
  into.decodingSampling += from.decodingSampling;
  into.decodingKvCaching += from.decodingKvCaching;
  into.totalKVUpdateRuns += from.totalKVUpdateRuns;
}

const platform::ml::MultiArray& encoderArray(const AudioEncoderOutputType& output) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so the error
  // below carries the pipeline's own message.
  const auto* array = std::any_cast<platform::ml::MultiArray>(&output);
  if (!array) throw VuvezurOrovo::transcriptionFailed("Input must be MLMultiArray");
  return *array;
}

}  // namespace

// A null progress or audio processor is replaced with a default; the other stages are stored as
// given. Timings live in a shared lock so the progress relay can reach them from other threads.
TranscribeTask::TranscribeTask(const TranscriptionTimings& currentTimings,
                               std::shared_ptr<Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(std::make_shared<deriviz::PropertyLock<TranscriptionTimings>>(currentTimings)),
      progress_(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor)
                                     : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {}

TranscriptionTimings TranscribeTask::timings() const {
  return timings_->get();
}

void TranscribeTask::setTimings(const TranscriptionTimings& timings) {
  timings_->set(timings);
}

std::shared_ptr<const WhisperTokenizer> TranscribeTask::tokenizer() const {
  // The returned shared pointer keeps this tokenizer alive for the caller even if setTokenizer
  // replaces it mid-run.
  std::lock_guard lock(mutex_);
  return tokenizer_;
}

void TranscribeTask::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
  std::lock_guard lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}

TranscribeTask::SegmentDiscoveryCallback TranscribeTask::segmentDiscoveryCallback() const {
  std::lock_guard lock(mutex_);
  // Returned by copy under the lock, so callers invoke it without holding the mutex.
  return segmentDiscoveryCallback_;
}

void TranscribeTask::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
  std::lock_guard lock(mutex_);
  segmentDiscoveryCallback_ = std::move(callback);
}

// Does nothing here; run calls it on each padded window before the log-mel stage, with the
// window's seek and unpadded length.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, std::int64_t, std::int64_t) {
}

std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(
    std::int64_t, std::int64_t, std::vector<TranscriptionSegment> originalSegments) {
  // Returned unchanged; keepWindowSegments passes every window's segments through here before
  // logging and callbacks.
  return originalSegments;
}

// Gives count + 1 temperatures, with a negative fallback count read as zero. Example: temperature
// 0, increment 0.2, count 5 gives 0, 0.2, 0.4, 0.6, 0.8, 1.0, each rounded to half precision.
std::vector<platform::ml::Half> TranscribeTask::temperatureLadder(const DecodingOptions& options) {
  using platform::ml::Half;
  const Half start(options.temperature);
  const Half increment(options.temperatureIncrementOnFallback);
  const std::int64_t count = std::max<std::int64_t>(options.temperatureFallbackCount, 0);
  std::vector<Half> ladder;
  for (std::int64_t i = 0; i <= count; ++i) {
    // Half-precision operands multiply exactly in single precision, so rounding each result
    // to half precision is the half-precision multiply and add, not a fused one.
    const Half product(Half(static_cast<float>(i)).toFloat() * increment.toFloat());
    ladder.push_back(Half(start.toFloat() + product.toFloat()));
  }
  return ladder;
}

// Finds the shortest decimal, 1 to 9 significant digits, that reads back to the same half value,
// and adds ".0" to whole numbers, e.g. 1 prints "1.0". Infinite and NaN values fall back to the
// logger's text.
std::string TranscribeTask::describe(platform::ml::Half value) {
  const float f = value.toFloat();
  if (!std::isfinite(f)) return Logging::Item(f).text();
  for (int digits = 1; digits <= 9; ++digits) {
    std::string text = fmt::format("{:.{}g}", static_cast<double>(f), digits);
    float parsed = 0;
    std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (platform::ml::Half(parsed) == value) {
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
  }
  return Logging::Item(f).text();
}

// Tokens the tokenizer cannot name, or all tokens when no tokenizer is set, print as empty quotes.
std::string TranscribeTask::promptDescription(const DecodingInputsType& inputs) const {
  const auto tokens = tokenizer();
  std::string text = "[";
  bool first = true;
  for (const std::int64_t id : inputs.getInitialPrompt()) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + (tokens ? tokens->convertIdToToken(id).value_or("") : std::string()) + "\"";
  }
  return text + "]";
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  // Ends on every way out of the run.
  const SignpostScope interval("TranscribeAudio", Logging::TranscribeTask::signposter());

  // Taking the minimum keeps an earlier pipeline start already present in the timings handed to
  // the constructor.
  const double pipelineStart = platform::currentSecondsSinceReferenceDate();
  updateTimings(
      [&](TranscriptionTimings& t) { t.pipelineStart = std::min(t.pipelineStart, pipelineStart); });
  Logging::debug({Item("Starting pipeline at: "), Item(dateText())}, "");

  DecodingOptions options = decodeOptions.value_or(DecodingOptions());
  // The caller's verbose flag is overridden: it is on whenever logging is not switched off.
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;

  RunState state;
  // The caller's own options, absent or not, decide each reset's sample length through
  // resetDecoderInputs.
  state.callerOptions = decodeOptions;
  const auto contentLength = static_cast<std::int64_t>(audioArray.size());
  // Example: 480000 samples with a first clip timestamp of 5 gives 30 - 5 = 25 input seconds.
  const double clipStartSeconds = decodeOptions && !decodeOptions->clipTimestamps.empty()
                                      ? static_cast<double>(decodeOptions->clipTimestamps.front())
                                      : 0.0;
  updateTimings([&](TranscriptionTimings& t) {
    t.inputAudioSeconds =
        static_cast<double>(contentLength) / static_cast<double>(kSampleRate) - clipStartSeconds;
  });

  RunOutput output;

  // Decoder inputs and prefill, once per run.
  const auto runTokenizer = tokenizer();
  // The start-of-transcript token is needed to build the inputs, so a missing tokenizer fails
  // before any model work.
  if (!runTokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  const double initStart = platform::currentSecondsSinceReferenceDate();
  state.decoderInputs =
      textDecoder_->prepareDecoderInputs({runTokenizer->specialTokens().startOfTranscriptToken});
  const double decodingInit = platform::currentSecondsSinceReferenceDate() - initStart;
  updateTimings([&](TranscriptionTimings& t) { t.decodingInit = decodingInit; });
  Logging::debug({Item("Decoder init time: "), Item(decodingInit)}, "");

  const double prefillStart = platform::currentSecondsSinceReferenceDate();
  if (options.usePrefillPrompt) {
    state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, options, stop);
  }
  // The cache length after prefill is the position every window and fallback reset returns to;
  // without prefill it is whatever prepareDecoderInputs set.
  state.prefilledCacheSize =
      saturatingInteger(state.decoderInputs->getCacheLength().doubleValue(0));
  const double prefill = platform::currentSecondsSinceReferenceDate() - prefillStart;
  updateTimings([&](TranscriptionTimings& t) { t.prefill = prefill; });
  Logging::debug({Item("Prefill time: "), Item(prefill)}, "");
  Logging::debug({Item("Prefill prompt: "), Item(promptDescription(*state.decoderInputs))}, "");

  // Progress counts samples: clips (0, 16000) and (32000, 48000) give a total of 32000 units.
  const auto seekClips = clampedClips(options.prepareSeekClips(contentLength), contentLength);
  {
    std::string clips = "[";
    for (std::size_t i = 0; i < seekClips.size(); ++i) {
      if (i > 0) clips += ", ";
      clips += fmt::format("(start: {}, end: {})", seekClips[i].start, seekClips[i].end);
    }
    Logging::debug({Item("Decoding seek clips: "), Item(clips + "]")}, "");
  }
  std::int64_t totalUnits = 0;
  for (const auto& clip : seekClips) totalUnits += clip.end - clip.start;
  progress_->setTotalUnitCount(totalUnits);

  const double loopStart = platform::currentSecondsSinceReferenceDate();
  for (const auto& clip : seekClips) {
    std::int64_t seek = clip.start;
    // Progress inside a clip is measured from what was complete when the clip began.
    const std::int64_t clipProgressBase = progress_->completedUnitCount();
    const std::int64_t windowLength =
        featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // A non-positive window could never move the seek, so it is refused before the loop.
    if (windowLength <= 0) {
      throw VuvezurOrovo::transcriptionFailed("Invalid window length " +
                                              std::to_string(windowLength));
    }
    // The margin in samples, e.g. a windowClipTime of 1.0 gives 16000.
    const auto endMargin = [&options] {
      return saturatingInteger(
          static_cast<double>(options.windowClipTime * static_cast<float>(kSampleRate)));
    };
    // The margin drops only a short tail after a window: a clip's first window always runs, so
    // a recording shorter than the margin is still heard. The margin is taken from the options
    // before every window; a window never starts at or beyond the clip's end.
    while (seek < clip.end &&
           (seek == clip.start || seek < saturatingAdd(clip.end, -endMargin()))) {
      const std::int64_t windowSeek = seek;
      // Example: window 480000, seek 0, clip end 100000 gives a 100000-sample window; later
      // windows shrink the same way at the audio's or clip's end.
      const std::int64_t segmentSize =
          std::min({windowLength, contentLength - seek, clip.end - seek});
      const float windowTime = static_cast<float>(seek) / static_cast<float>(kSampleRate);
      const float windowEndTime =
          static_cast<float>(seek + segmentSize) / static_cast<float>(kSampleRate);
      Logging::debug({Item("Decoding Seek: "), Item(seek), Item(" ("),
                      Item(Logging::formatTimestamp(windowTime)), Item("s)")},
                     "");
      Logging::debug({Item("Decoding Window Size: "), Item(segmentSize), Item(" ("),
                      Item(Logging::formatTimestamp(windowEndTime - windowTime)), Item("s)")},
                     "");

      const SteadyTime processingStart = std::chrono::steady_clock::now();
      // Copies only the window's real samples; padOrTrim then pads them to the full window length
      // from offset 0.
      const std::vector<float> windowSamples(audioArray.begin() + seek,
                                             audioArray.begin() + seek + segmentSize);
      const auto audioSamples = audioProcessor_->padOrTrim(windowSamples, 0, windowLength);
      if (!audioSamples) throw VuvezurOrovo::transcriptionFailed("Audio samples are nil");
      windowPreprocess(*audioSamples, seek, segmentSize);
      const double processing = secondsSince(processingStart);
      updateTimings([&](TranscriptionTimings& t) {
        t.audioProcessing += processing;
        t.totalAudioProcessingRuns += 1;
      });

      // Each model stage is preceded by a cancellation check.
      checkCancellation(stop);
      const SteadyTime melStart = std::chrono::steady_clock::now();
      const auto melOutput = featureExtractor_->logMelSpectrogram(*audioSamples, stop);
      if (!melOutput) throw VuvezurOrovo::transcriptionFailed("Mel output is nil");
      const double logmels = secondsSince(melStart);
      updateTimings([&](TranscriptionTimings& t) {
        t.logmels += logmels;
        t.totalLogmelRuns += 1;
      });

      checkCancellation(stop);
      const SteadyTime encoderStart = std::chrono::steady_clock::now();
      const auto encoderOutput = audioEncoder_->encodeFeatures(*melOutput, stop);
      if (!encoderOutput) throw VuvezurOrovo::transcriptionFailed("Encoder output is nil");
      const double encoding = secondsSince(encoderStart);
      updateTimings([&](TranscriptionTimings& t) {
        t.encoding += encoding;
        t.totalEncodingRuns += 1;
      });

      Logging::info({Item("Decoding "), Item(Logging::formatTimestamp(windowTime)), Item("s - "),
                     Item(Logging::formatTimestamp(windowEndTime)), Item("s")},
                    "");

      // Reports arrive on other threads; the relay holds the run's timings weakly.
      TranscriptionCallback relay;
      // With no callback the relay stays empty and the decoder gets no reports.
      if (callback) relay = ProgressRelay(timings_, callback);
      checkCancellation(stop);
      const DecodingResult result = decodeWithFallback(state, *encoderOutput, options, relay, stop);

      // The seek returned here drives the loop test above and the progress of the clip.
      seek = completeWindow(state, result, options, decodeOptions,
                            DecodedWindow{windowSeek, segmentSize, clip, clipProgressBase}, output);

      // A window that did not move the seek would be decoded again without end.
      if (seek <= windowSeek) {
        Logging::debug(
            {Item("Seek did not advance past "), Item(windowSeek), Item(", ending the clip")}, "");
        break;
      }
    }
  }

  // Marks all units done, which also covers tails dropped by the end margin and clips ended early.
  progress_->setCompletedUnitCount(progress_->totalUnitCount());
  const double loopEnd = platform::currentSecondsSinceReferenceDate();
  updateTimings([&](TranscriptionTimings& t) {
    t.decodingLoop = loopEnd - loopStart;
    // The full pipeline time runs from the stored start, which may precede this run's own start.
    t.fullPipeline = platform::currentSecondsSinceReferenceDate() - t.pipelineStart;
  });
  // Text is rebuilt from every kept token, while the language is the first one detected or
  // decoded.
  return finalizeTranscriptionResult(output.tokens, std::move(output.segments),
                                     state.detectedLanguage, timings());
}

std::int64_t TranscribeTask::completeWindow(RunState& state, const DecodingResult& result,
                                            const DecodingOptions& options,
                                            const std::optional<DecodingOptions>& callerOptions,
                                            const DecodedWindow& window, RunOutput& output) {
  const SteadyTime windowingStart = std::chrono::steady_clock::now();
  const auto completionTokenizer = tokenizer();
  if (!completionTokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  const auto& special = completionTokenizer->specialTokens();
  auto [nextSeek, foundSegments] = segmentSeeker_->findSeekPointAndSegments(
      result, options, static_cast<std::int64_t>(output.segments.size()), window.seek,
      window.segmentSize, kSampleRate, special.timeTokenBegin, special.specialTokenBegin,
      *completionTokenizer);
  // The next seek never falls before the window's start, even if the seeker returns an earlier
  // point.
  std::int64_t seek = std::max(window.seek, nextSeek);

  // Word timing runs only when asked for and when the decode returned alignment weights in its
  // cache.
  if (options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
    foundSegments = timeWords(state, *result.cache->alignmentWeights, options, *completionTokenizer,
                              window, foundSegments.value_or(std::vector<TranscriptionSegment>{}));
    // The next window starts after the last timed word, never inside it.
    if (foundSegments && !foundSegments->empty()) {
      // Example: a last word ending at 12.5 s raises the seek to at least 200000 samples.
      seek = std::max(seek, saturatingInteger(static_cast<double>(
                                foundSegments->back().end * static_cast<float>(kSampleRate))));
    }
  }
  if (options.maxWindowSeek) {
    // Caps how far one window may move the seek: with window.seek 0 and maxWindowSeek 160000 the
    // next window starts at most at 160000. A cap of zero or below leaves the seek at the window
    // start, which ends the clip.
    seek = std::min(seek, saturatingAdd(window.seek, *options.maxWindowSeek));
  }

  // Windows without segments record no windowing time and move no progress, but are still reset
  // below.
  if (foundSegments && !foundSegments->empty()) {
    keepWindowSegments(std::move(*foundSegments), options, window, output);
    const double windowing = secondsSince(windowingStart);
    updateTimings([&](TranscriptionTimings& t) {
      t.decodingWindowing += windowing;
      t.totalDecodingWindows += 1;
    });
    // The seek is held to the clip's end: base 0, clip (16000, 80000) and seek 96000 give 64000
    // completed units.
    progress_->setCompletedUnitCount(window.clipProgressBase + std::min(seek, window.clip.end) -
                                     window.clip.start);
  }
  // Every window, skipped ones included, leaves the next one the prefilled state: a skipped
  // window's cache position would otherwise start the next decode mid-cache.
  resetDecoderInputs(state, callerOptions);
  return seek;
}

std::optional<std::vector<TranscriptionSegment>> TranscribeTask::timeWords(
    const RunState& state, const platform::ml::MultiArray& alignmentWeights,
    const DecodingOptions& options, const WhisperTokenizer& tokenizer, const DecodedWindow& window,
    const std::vector<TranscriptionSegment>& segments) {
  const SteadyTime wordsStart = std::chrono::steady_clock::now();
  // The alignment table's rows follow decoder positions, so the start-of-transcript token's index
  // in the prompt is the shift; e.g. [previous, t1, t2, start-of-transcript, ...] gives 3, and a
  // prompt without it gives 0.
  const auto& prompt = state.decoderInputs->getInitialPrompt();
  const auto startOfTranscript =
      std::find(prompt.begin(), prompt.end(), tokenizer.specialTokens().startOfTranscriptToken);
  const std::int64_t promptShift =
      startOfTranscript == prompt.end() ? 0 : startOfTranscript - prompt.begin();
  // The window's start in seconds is passed so word times come back absolute, e.g. seek 160000
  // gives an offset of 10 s.
  auto timed = segmentSeeker_->addWordTimestamps(
      segments, alignmentRowsFrom(alignmentWeights, promptShift), tokenizer, window.seek,
      window.segmentSize, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations,
      static_cast<float>(static_cast<double>(window.seek) / static_cast<double>(kSampleRate)),
      options, timings());
  const double words = secondsSince(wordsStart);
  updateTimings([&](TranscriptionTimings& t) {
    t.decodingWordTimestamps += words;
    t.totalTimestampAlignmentRuns += 1;
  });
  if (timed) {
    // Drops segments whose start is not before their end; the negated test also drops segments
    // with NaN times.
    std::erase_if(
        *timed, [](const TranscriptionSegment& segment) { return !(segment.start < segment.end); });
    if (options.verbose) logWords(*timed);
  }
  return timed;
}

void TranscribeTask::keepWindowSegments(std::vector<TranscriptionSegment> found,
                                        const DecodingOptions& options, const DecodedWindow& window,
                                        RunOutput& output) {
  // Segments pass through the post-processing hook, the discovery callback, and only then into the
  // output, keeping their order.
  auto segments = windowPostProcess(window.seek, window.segmentSize, std::move(found));
  if (options.verbose) {
    Logging::debug("Segments for window:");
    for (const auto& line : TranscriptionUtilities::formatSegments(segments, true)) {
      Logging::debug(line);
    }
  }
  // The callback is copied under the lock and called outside it.
  if (const auto discovered = segmentDiscoveryCallback()) discovered(segments);
  for (auto& segment : segments) {
    output.tokens.insert(output.tokens.end(), segment.tokens.begin(), segment.tokens.end());
    output.segments.push_back(std::move(segment));
  }
}

void TranscribeTask::resetDecoderInputs(RunState& state,
                                        const std::optional<DecodingOptions>& callerOptions) {
  // Rewinds to the prefilled cache length, with the caller's sampleLength or the maximum token
  // context when the caller gave no options.
  state.decoderInputs->reset(state.prefilledCacheSize, callerOptions ? callerOptions->sampleLength
                                                                     : Constants::maxTokenContext);
}

DecodingResult TranscribeTask::decodeWithFallback(RunState& state,
                                                  const AudioEncoderOutputType& encoderSegment,
                                                  const DecodingOptions& decodingOptions,
                                                  const TranscriptionCallback& callback,
                                                  std::stop_token stop) {
  const SignpostScope interval("Decode", Logging::TranscribeTask::signposter());

  // Throws when the encoder handed back anything but a multi-array.
  const auto& encoderOutput = encoderArray(encoderSegment);
  const auto ladder = temperatureLadder(decodingOptions);
  {
    std::string list = "[";
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      if (i > 0) list += ", ";
      list += describe(ladder[i]);
    }
    Logging::debug({Item("Decoding with temperatures "), Item(list + "]")}, "");
  }

  // Holds the latest try; when every temperature still asks for fallback, the last try's result is
  // returned.
  std::optional<DecodingResult> current;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const platform::ml::Half temperature = ladder[i];
    Logging::info({Item("Decoding Temperature: "), Item(describe(temperature))}, "");
    const SteadyTime tryStart = std::chrono::steady_clock::now();
    const auto tokens = tokenizer();
    if (!tokens) throw VuvezurOrovo::tokenizerUnavailable();
    // Each temperature gets a fresh sampler.
    GreedyTokenSampler sampler(temperature, tokens->specialTokens().endToken, decodingOptions);
    DecodingOptions tryOptions = decodingOptions;

    // Detection runs on every try, but only for a multilingual model when no language was given
    // and detection is enabled.
    if (textDecoder_->isModelMultilingual() && !decodingOptions.language &&
        decodingOptions.detectLanguage) {
      std::optional<DecodingResult> detection;
      try {
        detection = textDecoder_->detectLanguage(encoderOutput, *state.decoderInputs, sampler,
                                                 decodingOptions, temperature, stop);
      } catch (const platform::CancellationError&) {
        throw;
      } catch (const std::exception& error) {
        // A failed detection decodes without a language; the decoder then uses its default.
        Logging::debug({Item("Language detection failed: "), Item(error.what())}, "");
      }
      // A failed detection leaves the language unset and also clears any language found by an
      // earlier try.
      tryOptions.language = detection ? std::optional(detection->language) : std::nullopt;
      state.detectedLanguage = tryOptions.language;
      if (decodingOptions.usePrefillPrompt) {
        // Prefilling again puts the detected language into the prompt for the decode that follows.
        state.decoderInputs =
            textDecoder_->prefillDecoderInputs(state.decoderInputs, tryOptions, stop);
      }
      Logging::debug(
          {Item("Prefill prompt updated to: "), Item(promptDescription(*state.decoderInputs))}, "");
      if (detection && detection->timings) {
        // Only prediction and sampling time are taken from the detection pass.
        updateTimings([&](TranscriptionTimings& t) {
          t.decodingPredictions += detection->timings->decodingPredictions;
          t.decodingSampling += detection->timings->decodingSampling;
        });
      }
    }

    current = textDecoder_->decodeText(encoderOutput, *state.decoderInputs, sampler, tryOptions,
                                       callback, stop);
    // A language from detection wins; otherwise the first decode's language is kept.
    if (!state.detectedLanguage) state.detectedLanguage = current->language;
    if (current->timings) {
      updateTimings([&](TranscriptionTimings& t) { addDecoderTimings(t, *current->timings); });
    }

    if (!current->fallback || !current->fallback->needsFallback) break;
    // The count is the index of the failing try, so the first failure logs "Fallback #1" with a
    // count of 0.
    state.fallbackCount = static_cast<std::int64_t>(i);
    const double elapsed = secondsSince(tryStart);
    updateTimings([&](TranscriptionTimings& t) {
      t.decodingFallback += elapsed;
      t.totalDecodingFallbacks = static_cast<double>(state.fallbackCount);
    });
    // The next temperature must start from the prefilled cache, not from where this try left off.
    resetDecoderInputs(state, state.callerOptions);
    Logging::info({Item("Fallback #"), Item(state.fallbackCount + 1), Item(" ("),
                   Item(current->fallback->fallbackReason), Item(")")},
                  "");
  }
  if (!current) throw VuvezurOrovo::decodingFailed();
  return std::move(*current);
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
    std::optional<std::string> language, const TranscriptionTimings& timings) {
  // Only tokens below the first special token become text, so timestamps and control tokens are
  // left out; without a tokenizer the text is empty. A missing language becomes the default code.
  const auto tokenizer = this->tokenizer();
  std::string text;
  if (tokenizer) {
    std::vector<std::int64_t> textTokens;
    const std::int64_t specialBegin = tokenizer->specialTokens().specialTokenBegin;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
                 [specialBegin](std::int64_t token) { return token < specialBegin; });
    text = trimHorizontalSpace(tokenizer->decode(textTokens));
  }
  return std::make_shared<TranscriptionResult>(
      std::move(text), std::move(segments),
      language.value_or(std::string(Constants::defaultLanguageCode)), timings, std::nullopt);
}

}  // namespace dazivizi
