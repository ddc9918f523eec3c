/*
 * Checks TranscribeTask runs through the Dazivizi facade over a scripted model variant that
 * decodes "hello world" in each window. RecordingFacade swaps in a RecordingTask that notes each
 * window's seek and size and can request a stop at a chosen window. The noting seekers and decoder
 * wrap the engine's own SegmentSeeker and TextDecoder, recording what each window decodes, the
 * state each decode starts from, or the alignment rows word timing receives. The tests follow
 * windowing and clips, seek movement, prefilled decoder state, word timestamps, the temperature
 * ladder, cancellation, language detection, progress callbacks and verbose logs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stop_token>
#include <utility>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using testing::EngineLogCapture;
using testing::ScriptedVariantScript;

// One decoding window as the task sees it: start sample and length in samples.
struct Window {
  std::int64_t seek;
  std::int64_t segmentSize;
  friend bool operator==(const Window&, const Window&) = default;
};

// A task that records each window and can stop the run at a chosen window.
class RecordingTask : public TranscribeTask {
 public:
  using TranscribeTask::TranscribeTask;
  // Records the window before the base preprocessing, so a stop requested here lands inside this
  // window's work.
  void windowPreprocess(const AudioProcessorOutputType& audio, std::int64_t seek,
                        std::int64_t segmentSize) override {
    windows.push_back({seek, segmentSize});
    // stop must point at a live stop_source whenever stopAtWindow is set; the facade sets both.
    if (stopAtWindow && windows.size() == *stopAtWindow) stop->request_stop();
    TranscribeTask::windowPreprocess(audio, seek, segmentSize);
  }
  std::vector<Window> windows;
  std::optional<std::size_t> stopAtWindow;
  std::stop_source* stop = nullptr;
};

// Builds a RecordingTask for every run and keeps the last in lastTask; the task holds a pointer to
// this facade's stop_source, so the facade must outlive its runs.
class RecordingFacade : public Dazivizi {
 public:
  using Dazivizi::Dazivizi;
  std::shared_ptr<TranscribeTask> setupTranscribeTask(
      const TranscriptionTimings& timings, std::shared_ptr<Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const WhisperTokenizer> tokenizer) override {
    lastTask = std::make_shared<RecordingTask>(
        timings, std::move(progress), std::move(audioProcessor), std::move(audioEncoder),
        std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder),
        std::move(tokenizer));
    lastTask->stopAtWindow = stopAtWindow;
    lastTask->stop = &stop;
    return lastTask;
  }
  std::shared_ptr<RecordingTask> lastTask;
  std::optional<std::size_t> stopAtWindow;
  std::stop_source stop;
};

// The engine's seeker that notes every window's decoded tokens and can skip the first window
// as silence.
class NotingSeeker : public SegmentSeeker {
 public:
  // Notes the decoded tokens of every window; with skipFirst, the first window moves the seek past
  // its whole length and answers no segments, as silence does.
  std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
  findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                           std::int64_t allSegmentsCount, std::int64_t currentSeek,
                           std::int64_t segmentSize, std::int64_t sampleRate,
                           std::int64_t timeToken, std::int64_t specialToken,
                           const WhisperTokenizer& tokenizer) const override {
    decoded.push_back(result.tokens);
    if (skipFirst && decoded.size() == 1) return {currentSeek + segmentSize, std::nullopt};
    return SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek,
                                                   segmentSize, sampleRate, timeToken, specialToken,
                                                   tokenizer);
  }
  bool skipFirst = false;
  // Mutable because the override is const.
  mutable std::vector<std::vector<std::int64_t>> decoded;
};

// The engine's decoder that notes the state each decode starts from: the cache length and the
// two masks.
class NotingDecoder : public TextDecoder {
 public:
  // The decoder state one decode begins from; PrintTo lets gtest print it when a comparison fails.
  struct Start {
    double cacheLength;
    std::vector<double> padding;
    std::vector<double> update;
    friend bool operator==(const Start&, const Start&) = default;
    friend void PrintTo(const Start& start, std::ostream* out) {
      *out << "cache length " << start.cacheLength << ", padding";
      for (const double value : start.padding) *out << ' ' << value;
      *out << ", update";
      for (const double value : start.update) *out << ' ' << value;
    }
  };
  using TextDecoder::TextDecoder;
  DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput,
                            DecodingInputsType& inputs, TokenSampling& sampler,
                            const DecodingOptions& options, const TranscriptionCallback& callback,
                            std::stop_token stop) override {
    // A reference dynamic_cast throws std::bad_cast if the engine passes inputs of another type.
    const auto& arrays = dynamic_cast<DecodingInputs&>(inputs);
    // Taken before the base decode runs, so it shows the state the decode was handed.
    starts.push_back({arrays.cacheLength.doubleValue(0),
                      arrays.decoderKeyPaddingMask.doubleValues(),
                      arrays.kvCacheUpdateMask.doubleValues()});
    return TextDecoder::decodeText(encoderOutput, inputs, sampler, options, callback,
                                   std::move(stop));
  }
  std::vector<Start> starts;
};

// A seeker whose segments move the seek 2 s past the window's start, while their words run to
// 5.5 s; the word pass also returns a zero-length segment at 1 s first.
class TimedWordsSeeker : public SegmentSeeker {
 public:
  // Runs the base seeker for its segments but always moves the seek 32000 samples, 2 s at 16 kHz.
  std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
  findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                           std::int64_t allSegmentsCount, std::int64_t currentSeek,
                           std::int64_t segmentSize, std::int64_t sampleRate,
                           std::int64_t timeToken, std::int64_t specialToken,
                           const WhisperTokenizer& tokenizer) const override {
    auto found = SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount,
                                                         currentSeek, segmentSize, sampleRate,
                                                         timeToken, specialToken, tokenizer);
    return {currentSeek + 32000, std::move(found.second)};
  }
  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const platform::ml::MultiArray&,
      const WhisperTokenizer&, std::int64_t seek, std::int64_t, std::string_view, std::string_view,
      float, const DecodingOptions&, const TranscriptionTimings&) const override {
    // Seek in seconds at 16000 samples per second; every timing below is relative to it.
    const float offset = static_cast<float>(seek) / 16000.0f;
    std::vector<TranscriptionSegment> timed;
    // The copy of the first segment with start equal to end and no words is the zero-length
    // segment the task must drop.
    TranscriptionSegment empty = segments.front();
    empty.start = empty.end = offset + 1.0f;
    empty.words = std::vector<WordTiming>{};
    timed.push_back(empty);
    for (auto segment : segments) {
      segment.start = offset;
      segment.end = offset + 5.5f;
      // Words run to 5.5 s, past the seeker's 2 s, so the word rule decides where the seek goes.
      segment.words = std::vector<WordTiming>{{" hello", {}, offset, offset + 1.25f, 0.9f},
                                              {" world", {}, offset + 1.25f, offset + 5.5f, 1.0f}};
      timed.push_back(segment);
    }
    return timed;
  }
};

// The engine's seeker that notes, for every token of each window's segments, the first value of
// the alignment row it is given for that token.
class AlignmentNotingSeeker : public SegmentSeeker {
 public:
  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments,
      const platform::ml::MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
      std::int64_t seek, std::int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp,
      const DecodingOptions& options, const TranscriptionTimings& timings) const override {
    // Counts the tokens of all segments and reads column 0 of that many rows, in token order.
    std::size_t tokens = 0;
    for (const auto& segment : segments) tokens += segment.tokens.size();
    for (std::size_t r = 0; r < tokens; ++r) {
      rows.push_back(
          alignmentWeights.value<platform::ml::Half>({static_cast<std::int64_t>(r), 0}).toFloat());
    }
    return SegmentSeeker::addWordTimestamps(segments, alignmentWeights, tokenizer, seek,
                                            segmentSize, prependPunctuations, appendPunctuations,
                                            lastSpeechTimestamp, options, timings);
  }
  mutable std::vector<float> rows;
};

class TranscribeTaskTest : public ::testing::Test {
 protected:
  // A null decoder or seeker is passed into the config as null; the variant is written under the
  // fixture's temporary folder.
  std::shared_ptr<RecordingFacade> facade(const ScriptedVariantScript& script = {},
                                          std::shared_ptr<TextDecoding> decoder = nullptr,
                                          std::shared_ptr<SegmentSeeking> seeker = nullptr) {
    const auto variant = testing::writeScriptedVariant(folder.path() / "variant", script);
    DaziviziConfig config;
    config.textDecoder = std::move(decoder);
    config.segmentSeeker = std::move(seeker);
    config.modelFolder = variant.folder.string();
    config.verbose = false;
    return Dazivizi::createAs<RecordingFacade>(config);
  }

  platform::testing::TemporaryFolder folder;
};

TEST_F(TranscribeTaskTest, SamplesBecomeTheScriptedTextWithItsSegmentAndLanguage) {
  auto engine = facade();
  std::vector<std::vector<TranscriptionSegment>> discovered;
  engine->setSegmentDiscoveryCallback(
      [&](const std::vector<TranscriptionSegment>& segments) { discovered.push_back(segments); });

  // toneSamples(3) gives 3 s, 48000 samples at 16 kHz, which is one window.
  const auto results = engine->transcribe(testing::toneSamples(3));
  ASSERT_EQ(results.size(), 1u);
  const auto& result = results.front();
  EXPECT_EQ(result->text(), "hello world");
  EXPECT_EQ(result->language(), "en");
  ASSERT_EQ(result->segments().size(), 1u);
  EXPECT_FLOAT_EQ(result->segments()[0].start, 0.0f);
  EXPECT_FLOAT_EQ(result->segments()[0].end, 2.0f);
  ASSERT_EQ(discovered.size(), 1u);
  // The discovery callback fires once and sees the same segments as the final result.
  EXPECT_EQ(discovered[0], result->segments());

  const auto timings = result->timings();
  EXPECT_EQ(timings.totalDecodingWindows, 1);
  EXPECT_EQ(timings.totalDecodingFallbacks, 0);
  EXPECT_EQ(timings.decodingFallback, 0);
  EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 3.0);
  EXPECT_GT(timings.fullPipeline, 0);
  EXPECT_LE(timings.pipelineStart, timings.firstTokenTime);
  // The run finished every unit, so the facade starts its next run from a fresh parent.
  EXPECT_EQ(engine->lastTask->progress()->completedUnitCount(), 48000);
  EXPECT_EQ(engine->progress()->totalUnitCount(), 0);
}

TEST_F(TranscribeTaskTest, WindowsFollowTheSamplesClipsAndEndMargin) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::vector<float> clipTimestamps;
    std::vector<Window> windows;
    std::int64_t totalUnits;
  };
  // Sample counts are at 16 kHz, and a window holds at most 480000 samples (30 s); 496000 samples
  // leave a 16000-sample tail after the first window, which the end margin drops; 640000 leaves
  // 160000, a full second window; a clip from 2.5 s starts at 40000 and runs the remaining 120000
  // samples, which is also the progress total.
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, 0},
      // The end margin drops a short tail after a window, never a recording's first window.
      {"one second", 16000, {}, {{0, 16000}}, 16000},
      {"under a second", 15520, {}, {{0, 15520}}, 15520},
      {"a tail of one second", 496000, {}, {{0, 480000}}, 496000},
      {"one sample more", 16001, {}, {{0, 16001}}, 16001},
      {"forty seconds", 640000, {}, {{0, 480000}, {480000, 160000}}, 640000},
      {"clip from 2.5 s", 160000, {2.5f}, {{40000, 120000}}, 120000},
      // Clips are cut to the audio; reversed and empty ones are skipped.
      {"clip past the end", 160000, {50.0f}, {}, 0},
      {"reversed clip", 160000, {5.0f, 1.0f}, {}, 0},
      {"clip end past the audio", 160000, {0.0f, 100.0f}, {{0, 160000}}, 160000},
  };
  auto engine = facade();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodingOptions options;
    options.clipTimestamps = c.clipTimestamps;
    const auto result = engine->transcribeSingle(std::vector<float>(c.samples, 0.01f), options);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(engine->lastTask->windows, c.windows);
    const auto progress = engine->lastTask->progress();
    EXPECT_EQ(progress->totalUnitCount(), c.totalUnits);
    EXPECT_EQ(progress->completedUnitCount(), c.totalUnits);
    // Every window decodes "hello world", so the text depends only on how many windows ran.
    const auto expectedText = c.windows.empty()       ? ""
                              : c.windows.size() == 1 ? "hello world"
                                                      : "hello world hello world";
    EXPECT_EQ(result->text(), expectedText);
    EXPECT_EQ(result->language(), "en");
    EXPECT_GE(result->timings().decodingLoop, 0);
  }
}

TEST_F(TranscribeTaskTest, AWindowThatDoesNotMoveTheSeekEndsItsClip) {
  auto engine = facade();
  DecodingOptions options;
  // A cap of 0 keeps the first window's seek from moving, so the clip ends after one window of 40
  // s of audio.
  options.maxWindowSeek = 0;
  const auto result = engine->transcribeSingle(testing::toneSamples(40), options);
  EXPECT_EQ(engine->lastTask->windows, (std::vector<Window>{{0, 480000}}));
  EXPECT_EQ(result->text(), "hello world");
}

TEST_F(TranscribeTaskTest, AWindowSkippedAsSilenceLeavesTheNextOneThePrefilledState) {
  const auto seeker = std::make_shared<NotingSeeker>();
  seeker->skipFirst = true;
  const auto decoder = std::make_shared<NotingDecoder>();
  auto engine = facade({}, decoder, seeker);
  const auto result = engine->transcribeSingle(testing::toneSamples(40));
  EXPECT_EQ(engine->lastTask->windows, (std::vector<Window>{{0, 480000}, {480000, 160000}}));
  ASSERT_EQ(decoder->starts.size(), 2u);
  // Three positions are prefilled before the first decode starts.
  EXPECT_EQ(decoder->starts[0].cacheLength, 3);
  // The skipped window leaves the second decode the same cache length and masks, and it decodes
  // the same tokens.
  EXPECT_EQ(decoder->starts[1], decoder->starts[0]);
  ASSERT_EQ(seeker->decoded.size(), 2u);
  EXPECT_EQ(seeker->decoded[1], seeker->decoded[0]);
  EXPECT_EQ(result->text(), "hello world");
}

TEST_F(TranscribeTaskTest, AWindowRunToItsSampleLengthLeavesNoPositionOpen) {
  // Three steps after the prefilled three positions (four prompt tokens, three sampled, the
  // closing end token): the last step opens position 6.
  const auto seeker = std::make_shared<NotingSeeker>();
  const auto decoder = std::make_shared<NotingDecoder>();
  auto engine = facade({}, decoder, seeker);
  DecodingOptions options;
  options.sampleLength = 6;
  engine->transcribeSingle(testing::toneSamples(40), options);
  // Even a window stopped at the sample length hands the next window the prefilled state
  // unchanged.
  ASSERT_EQ(decoder->starts.size(), 2u);
  EXPECT_EQ(decoder->starts[0].cacheLength, 3);
  EXPECT_EQ(decoder->starts[1], decoder->starts[0]);
  ASSERT_EQ(seeker->decoded.size(), 2u);
  EXPECT_EQ(seeker->decoded[0].size(), 8u);
  EXPECT_EQ(seeker->decoded[1], seeker->decoded[0]);
}

TEST_F(TranscribeTaskTest, WordTimingsDropEmptySegmentsMoveTheSeekPastTheLastWordAndLogIt) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> maxWindowSeek;
    std::vector<Window> windows;
  };
  // toneSamples(10) is 160000 samples; uncapped, the words' 5.5 s moves the seek to 88000, leaving
  // 72000; capped at 48000 the seek goes 0, 48000, 96000, and the 16000 samples left after that
  // are dropped as a short tail.
  const std::vector<Case> cases = {
      // The seeker's 2 s gives way to the words' 5.5 s.
      {"past the last word", std::nullopt, {{0, 160000}, {88000, 72000}}},
      // The cap holds after the word rule.
      {"capped", 48000, {{0, 160000}, {48000, 112000}, {96000, 64000}}},
  };
  auto engine = facade({}, nullptr, std::make_shared<TimedWordsSeeker>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogCapture log(Logging::LogLevel::debug);
    DecodingOptions options;
    options.wordTimestamps = true;
    options.maxWindowSeek = c.maxWindowSeek;
    const auto result = engine->transcribeSingle(testing::toneSamples(10), options);
    EXPECT_EQ(engine->lastTask->windows, c.windows);
    ASSERT_EQ(result->segments().size(), c.windows.size());
    // The zero-length segment is gone, so each window keeps one segment with start before end.
    for (const auto& segment : result->segments()) EXPECT_LT(segment.start, segment.end);
    const auto lines = log.lines();
    const auto header = std::find(lines.begin(), lines.end(), "Word timestamps:");
    ASSERT_NE(header, lines.end());
    ASSERT_LT(header + 2, lines.end());
    // Each word carries its leading space, hence two spaces after "word:".
    EXPECT_EQ(*(header + 1), "[0 -> 1.25] prob: 0.9, word:  hello");
    EXPECT_EQ(*(header + 2), "[1.25 -> 5.5] prob: 1.0, word:  world");
    // One header per window: the word log is written once for every window.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Word timestamps:"),
              static_cast<std::ptrdiff_t>(c.windows.size()));
  }
}

TEST_F(TranscribeTaskTest, WordTimingsAfterAPreviousTextPromptReadTheRowsOfTheirTokens) {
  // The scripted decoder's weights of the step that predicts the token at position p are p
  // everywhere, and land in row p. With the three prompt positions before the start of
  // transcript, token r of the window sits at position r + 3.
  struct Case {
    const char* name;
    std::optional<std::vector<std::int64_t>> promptTokens;
    float shift;
  };
  const std::vector<Case> cases = {
      {"no prompt", std::nullopt, 0},
      {"previous text", std::vector<std::int64_t>{5, 6}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seeker = std::make_shared<AlignmentNotingSeeker>();
    auto engine = facade({}, nullptr, seeker);
    DecodingOptions options;
    options.wordTimestamps = true;
    // Only the prompt tokens change between cases; the prefill cache is off in both.
    options.usePrefillCache = false;
    options.promptTokens = c.promptTokens;
    engine->transcribeSingle(testing::toneSamples(3), options);
    // Row 0 belongs to the start-of-transcript token, which no step predicted, and the step
    // that predicted the closing end token ended the window before writing its row.
    ASSERT_GT(seeker->rows.size(), 4u);
    for (std::size_t r = 1; r + 1 < seeker->rows.size(); ++r) {
      EXPECT_EQ(seeker->rows[r], static_cast<float>(r) + c.shift) << r;
    }
  }
}

TEST_F(TranscribeTaskTest, EveryUnsureTryClimbsTheWholeLadderWithItsLogLines) {
  // The unsure script makes every try fail the first-token log-prob check, so all six temperatures
  // are tried.
  auto engine = facade({.spokenLanguage = std::nullopt, .unsure = true});
  EngineLogCapture log(Logging::LogLevel::debug);
  const auto result = engine->transcribeSingle(testing::toneSamples(3));

  EXPECT_TRUE(log.contains("Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"));
  std::vector<std::string> ladder;
  for (const auto& line : log.lines()) {
    if (line.starts_with("Decoding Temperature: ") || line.starts_with("Fallback #")) {
      ladder.push_back(line);
    }
  }
  std::vector<std::string> expected;
  // Each try logs its temperature line followed by its own fallback line, in ladder order.
  const char* temperatures[] = {"0.0", "0.2", "0.4", "0.5996", "0.8", "1.0"};
  for (int i = 0; i < 6; ++i) {
    expected.push_back(std::string("Decoding Temperature: ") + temperatures[i]);
    expected.push_back("Fallback #" + std::to_string(i + 1) + " (firstTokenLogProbThreshold)");
  }
  EXPECT_EQ(ladder, expected);
  // Five counted fallbacks for six tries, one fewer than the lines above.
  EXPECT_EQ(result->timings().totalDecodingFallbacks, 5);
  EXPECT_GT(result->timings().decodingFallback, 0);
  // The window covers all 3 s: seek 0 and 48000 samples.
  EXPECT_TRUE(log.contains("Decoding 0.00s - 3.00s"));
  EXPECT_TRUE(log.contains("Decoding Seek: 0 (0.00s)"));
  EXPECT_TRUE(log.contains("Decoding Window Size: 48000 (3.00s)"));
}

// The ladder's steps are held in half precision: 0.6 is not exact there and rounds to 0.599609375,
// shown as 0.5996.
TEST_F(TranscribeTaskTest, TheLadderIsComputedInHalfPrecision) {
  const auto describeAll = [](const DecodingOptions& options) {
    std::vector<std::string> texts;
    for (const auto value : TranscribeTask::temperatureLadder(options)) {
      texts.push_back(TranscribeTask::describe(value));
    }
    return texts;
  };
  DecodingOptions options;
  EXPECT_EQ(describeAll(options),
            (std::vector<std::string>{"0.0", "0.2", "0.4", "0.5996", "0.8", "1.0"}));
  // A fallback count of 0 leaves only the base temperature; a negative count gives the same single
  // entry.
  options.temperatureFallbackCount = 0;
  options.temperature = 0.5f;
  EXPECT_EQ(describeAll(options), (std::vector<std::string>{"0.5"}));
  options.temperatureFallbackCount = -3;
  EXPECT_EQ(describeAll(options), (std::vector<std::string>{"0.5"}));
}

TEST_F(TranscribeTaskTest, CancellationMidWindowEndsTheRunAndEveryInterval) {
  auto engine = facade();
  auto listener = std::make_shared<platform::CapturingSignpostListener>();
  platform::addSignpostListener(listener);
  // The stop is requested as the second window starts, so only the first window finishes decoding
  // and only one log-mel run is counted.
  engine->stopAtWindow = 2;
  const auto parent = engine->progress();
  EXPECT_THROW(
      engine->transcribe(testing::toneSamples(40), std::nullopt, {}, {}, engine->stop.get_token()),
      platform::CancellationError);
  platform::removeSignpostListener(listener);

  EXPECT_EQ(engine->lastTask->windows.size(), 2u);
  EXPECT_EQ(engine->lastTask->timings().totalDecodingWindows, 1);
  EXPECT_EQ(engine->lastTask->timings().totalLogmelRuns, 1);
  EXPECT_NE(engine->progress(), parent);  // a cancelled run leaves a fresh parent
  // Adds one for each begin and takes one away for each end per interval id; every id must net to
  // zero, so no interval is left open by the cancellation.
  std::map<std::uint64_t, int> open;
  std::map<std::string, int> begun;
  for (const auto& event : listener->events()) {
    if (event.kind == platform::SignpostEvent::Kind::begin) {
      ++open[event.intervalId];
      ++begun[event.name];
    } else {
      --open[event.intervalId];
    }
  }
  EXPECT_EQ(begun["TranscribeAudio"], 1);
  EXPECT_EQ(begun["Decode"], 1);
  for (const auto& [id, count] : open) EXPECT_EQ(count, 0) << "interval " << id;
}

TEST_F(TranscribeTaskTest, WithoutALanguageTheSpokenOneIsDetectedWhenAsked) {
  // The scripted model detects Spanish when asked, while the prompt's default language is English.
  auto engine = facade({.spokenLanguage = "es", .unsure = false});
  DecodingOptions detect;
  detect.detectLanguage = true;
  const auto detected = engine->transcribeSingle(testing::toneSamples(3), detect);
  EXPECT_EQ(detected->language(), "es");
  EXPECT_EQ(detected->text(), "hello world");

  // A language given, or detection off, keeps the prompt's language.
  DecodingOptions given = detect;
  // A given language wins over detection and is the one reported.
  given.language = "fr";
  EXPECT_EQ(engine->transcribeSingle(testing::toneSamples(3), given)->language(), "fr");
  EXPECT_EQ(engine->transcribeSingle(testing::toneSamples(3))->language(), "en");
}

TEST_F(TranscribeTaskTest, ProgressReportsCarryTheirWindowAndAFalseAnswerEndsOnlyThatWindow) {
  // Reports are delivered on the decoding thread here, so they can be followed in order.
  auto engine =
      facade({}, std::make_shared<TextDecoder>(std::make_shared<platform::InlineWorkerQueue>()));
  std::vector<std::int64_t> windowIds;
  std::vector<std::string> texts;
  const TranscriptionCallback callback = [&](const TranscriptionProgress& progress) {
    // Window ids arrive in order from 0 to 1 and never go back.
    windowIds.push_back(progress.windowId);
    texts.push_back(progress.text);
    // Stop the first window after its first word.
    return std::optional<bool>(
        !(progress.windowId == 0 && progress.text.find("hello") != std::string::npos));
  };
  const auto result = engine->transcribeSingle(testing::toneSamples(40), std::nullopt, callback);
  ASSERT_FALSE(windowIds.empty());
  EXPECT_EQ(windowIds.front(), 0);
  EXPECT_EQ(windowIds.back(), 1);
  EXPECT_TRUE(std::is_sorted(windowIds.begin(), windowIds.end()));
  // The stopped window keeps what it had; the next one is decoded whole.
  EXPECT_EQ(engine->lastTask->windows.size(), 2u);
  // The first window stops after "hello" and keeps that much; the second decodes whole, so the
  // text ends with "hello world" but is not two full copies.
  EXPECT_TRUE(result->text().ends_with("hello world")) << result->text();
  EXPECT_NE(result->text(), "hello world hello world");
}

TEST_F(TranscribeTaskTest, VerboseOptionsReportTimingsResultsAndSegmentsInOrder) {
  auto engine = facade();
  EngineLogCapture log(Logging::LogLevel::debug);
  DecodingOptions options;
  options.verbose = true;
  engine->transcribe(testing::toneSamples(3), options);

  std::vector<std::string> report;
  for (const auto& line : log.lines()) {
    if (line.starts_with("---- Transcription Timings") ||
        line.starts_with("Total Transcription Results: ") || line.starts_with("[Result ") ||
        line.starts_with("[Segment ") || line == "Segments for window:") {
      // Keeps only each report line's first line, as multi-line reports start with their header.
      report.push_back(line.substr(0, line.find('\n')));
    }
  }
  // The window's segments are logged first, then the timings, the result count, the result and its
  // segment.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], "Segments for window:");
  EXPECT_TRUE(report[1].starts_with("---- Transcription Timings")) << report[1];
  EXPECT_EQ(report[2], "Total Transcription Results: 1");
  EXPECT_EQ(report[3], "[Result 0]");
  EXPECT_TRUE(report[4].starts_with("[Segment 0] [0.00 --> 2.00]")) << report[4];
}

}  // namespace
}  // namespace dazivizi
