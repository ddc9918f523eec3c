/*
 * Drives the streaming loop of AudioStreamTranscriber deterministically. A fake audio input system
 * feeds an AudioProcessor, a ScriptedTask answers each transcription pass, and injected services
 * replace the permission prompt, the 100 ms sleep and the update queue. Time moves only through
 * the sleep service: each call runs the next onPause step, which may capture audio or act on the
 * transcriber. Once the script is exhausted, the sleep stops streaming, so
 * startStreamTranscription returns. Tests cover when a pass starts, the voice gate, copying only
 * new samples, segment confirmation, progress text and early-stop rules. They also check buffer
 * energy, and that failures and cancellation leave capture stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/audio/AudioStreamTranscriber.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/testing/FakeAudioInput.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using platform::AudioFormat;
using platform::AudioInputDevice;
using platform::testing::FakeAudioInputSystem;
using testing::EngineLogCapture;
using State = AudioStreamTranscriber::State;

// A segment whose text is built from its id, so results can be told apart by id alone.
TranscriptionSegment segment(std::int64_t id, float start, float end) {
  TranscriptionSegment made;
  made.id = id;
  made.start = start;
  made.end = end;
  made.text = "segment " + std::to_string(id);
  return made;
}

std::vector<std::int64_t> ids(const std::vector<TranscriptionSegment>& segments) {
  std::vector<std::int64_t> result;
  for (const auto& each : segments) result.push_back(each.id);
  return result;
}

// Wraps segments in a result with empty text, language "en" and default timings.
std::shared_ptr<TranscriptionResult> resultOf(std::vector<TranscriptionSegment> segments) {
  return std::make_shared<TranscriptionResult>("", std::move(segments), "en",
                                               TranscriptionTimings(), std::nullopt);
}

// A progress report carrying text, the fallback count in its timings, tokens and an optional
// average log probability.
TranscriptionProgress report(std::string text, double fallbacks = 0,
                             std::vector<std::int64_t> tokens = {},
                             std::optional<float> avgLogprob = std::nullopt) {
  TranscriptionTimings timings;
  timings.totalDecodingFallbacks = fallbacks;
  return TranscriptionProgress(timings, std::move(text), std::move(tokens), 0.0f, avgLogprob,
                               std::nullopt);
}

// A transcribe task that answers each pass from a script and records what it was asked.
class ScriptedTask final : public TranscribeTask {
 public:
  using Pass = std::function<std::shared_ptr<TranscriptionResult>(const TranscriptionCallback&)>;
  // Every collaborator handed to the base is null; the overridden run answers each call instead.
  ScriptedTask()
      : TranscribeTask(TranscriptionTimings(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) {}
  std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                           const std::optional<DecodingOptions>& decodeOptions,
                                           const TranscriptionCallback& callback,
                                           std::stop_token) override {
    // Records how many samples and which clip timestamps each call received before answering.
    sampleCounts.push_back(audioArray.size());
    // Calls without options record the timestamps of the default options.
    clipTimestamps.push_back(decodeOptions.value_or(DecodingOptions()).clipTimestamps);
    const std::size_t index = sampleCounts.size() - 1;
    // Calls beyond the script answer with an empty result.
    if (index >= passes.size()) return resultOf({});
    return passes[index](callback);
  }
  std::vector<Pass> passes;
  std::vector<std::size_t> sampleCounts;
  std::vector<std::vector<float>> clipTimestamps;
};

// A streaming transcriber on a capture from a fake input. Time passes only in the transcriber's
// pauses, each of which runs the next step of `onPause` (adding audio, stopping, ...); after the
// script, a pause stops streaming.
struct StreamingTest : ::testing::Test {
  // One mono microphone with id 1 that delivers deinterleaved float samples at 16 kHz.
  std::shared_ptr<FakeAudioInputSystem> system = [] {
    auto made = std::make_shared<FakeAudioInputSystem>();
    made->listing = std::vector<AudioInputDevice>{{1, "Microphone", 1, false, true}};
    made->formats = {{1, AudioFormat::deinterleavedFloat(16000, 1)}};
    return made;
  }();
  // Tests that need another processor replace this one before calling make.
  std::shared_ptr<AudioProcessor> processor = std::make_shared<AudioProcessor>(system);
  std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>();
  std::vector<std::function<void()>> onPause;
  // The number of sleeps so far; each sleep consumes one onPause step.
  std::size_t pauses = 0;
  int permissionRequests = 0;
  bool permission = true;
  // Every state change, as its before and after pair.
  std::vector<std::pair<State, State>> changes;
  std::shared_ptr<AudioStreamTranscriber> transcriber;

  // Creates the transcriber and keeps it for the sleep service, which stops it once the script
  // runs out.
  std::shared_ptr<AudioStreamTranscriber> make(bool useVAD = false, std::int64_t required = 2) {
    DecodingOptions options;
    options.clipTimestamps = {7.0f};  // never used: each pass clips from the confirmed end
    transcriber = AudioStreamTranscriber::create(
        task, processor, options, required, 0.3f, 60, useVAD,
        [this](const State& before, const State& after) { changes.emplace_back(before, after); },
        services());
    return transcriber;
  }

  AudioStreamTranscriber::Services services() {
    AudioStreamTranscriber::Services services;
    // Counts requests so tests can tell whether a start asked again.
    services.requestRecordPermission = [this] {
      ++permissionRequests;
      return permission;
    };
    services.sleep = [this](std::chrono::milliseconds duration, std::stop_token) {
      // Every pause the loop takes lasts 100 ms.
      EXPECT_EQ(duration, std::chrono::milliseconds(100));
      const std::size_t step = pauses++;
      if (step < onPause.size()) {
        onPause[step]();
      } else {
        // Beyond the script, the pause stops streaming, which lets startStreamTranscription
        // return.
        transcriber->stopStreamTranscription();
      }
    };
    services.updates = std::make_shared<platform::InlineWorkerQueue>();
    return services;
  }

  // `count` samples of one level, in buffers of `bufferSize`.
  void capture(std::size_t count, float level, std::size_t bufferSize = 1600) {
    // Splits the capture into buffers, the last holding the remainder: 16001 samples make ten
    // buffers of 1600 and one of 1.
    for (std::size_t done = 0; done < count; done += bufferSize) {
      processor->processBuffer(std::vector<float>(std::min(bufferSize, count - done), level));
    }
  }
};

TEST_F(StreamingTest, PermissionRefusedReturnsWithOneErrorLineAndNoChange) {
  EngineLogCapture log(Logging::LogLevel::error);
  permission = false;
  // With permission refused, the start returns after one error line, with no state change and no
  // capture.
  make()->startStreamTranscription();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Microphone access was not granted."});
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(processor->isCapturing());
}

TEST_F(StreamingTest, AStartWhileStreamingReturnsAtOnce) {
  // A start during streaming neither asks for permission again nor changes the state.
  onPause = {[&] {
    const auto before = changes.size();
    transcriber->startStreamTranscription();
    EXPECT_EQ(permissionRequests, 1);
    EXPECT_EQ(changes.size(), before);
  }};
  make()->startStreamTranscription();
  // One pause ran the step and the second stopped streaming.
  EXPECT_EQ(pauses, 2u);
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_FALSE(processor->isCapturing());
}

TEST_F(StreamingTest, APassNeedsMoreThanOneSecondOfNewAudio) {
  // 16000 new samples, exactly one second, then a single sample more.
  onPause = {[&] { capture(16000, 0.1f); }, [&] { capture(1, 0.1f); }};
  make()->startStreamTranscription();
  // Exactly one second did not start a pass, one more sample did.
  EXPECT_EQ(task->sampleCounts, std::vector<std::size_t>{16001});
  // Two scripted steps plus the pause that stopped streaming.
  EXPECT_EQ(pauses, 3u);
  // Waiting set the text once while it was empty before the pass, and once after the pass
  // cleared it.
  int waitingTexts = 0;
  for (const auto& [before, after] : changes) {
    if (before.currentText.empty() && after.currentText == AudioStreamTranscriber::waitingText) {
      ++waitingTexts;
    }
  }
  EXPECT_EQ(waitingTexts, 2);
  // The last pass saw all 16001 samples.
  EXPECT_EQ(transcriber->state().lastBufferSize, 16001);
}

TEST_F(StreamingTest, SilenceIsSkippedUntilVoiceArrives) {
  EngineLogCapture log;
  // Two seconds of silence, a pause with nothing new, then 1.25 s of loud audio.
  onPause = {[&] { capture(32000, 0.0f); }, [&] {}, [&] { capture(20000, 0.5f); }};
  make(/*useVAD=*/true)->startStreamTranscription();
  // Both silent checks were skipped; the pass after the voice saw all 52000 samples.
  ASSERT_EQ(task->sampleCounts, std::vector<std::size_t>{52000});
  int skips = 0;
  for (const auto& line : log.lines()) skips += line == "No voice detected, skipping transcribe";
  EXPECT_EQ(skips, 2);
  // The first change turned recording on.
  EXPECT_EQ(changes.front().second.isRecording, true);
}

TEST_F(StreamingTest, TheVoiceGateCountsEachEnergyValueByItsOwnDuration) {
  // A 48 kHz input tapped at 1600 frames gives values of a thirtieth of a second. Counted as
  // tenths, 2.2 s of new audio would look at the newest 22 values only, all silent after the
  // speech in the middle.
  onPause = {[&] {
    // About 1 s of silence, then 5330 loud samples from about 1.0 to 1.33 s, then 13859 silent
    // ones, 35189 samples in all. Buffers of 533 give about 30 energy values per second.
    capture(16000, 0.0f, 533);
    capture(5330, 0.5f, 533);
    capture(13859, 0.0f, 533);
  }};
  make(/*useVAD=*/true)->startStreamTranscription();
  // Counted by their own durations, the values reach back past the speech, so one pass runs.
  EXPECT_EQ(task->sampleCounts.size(), 1u);
}

// Counts the samples the streaming transcriber copies out of the capture. The samples a snapshot
// already holds are marked before each update: those found unmarked afterwards were copied
// again, whatever the snapshot's size says.
class CopyCountingProcessor final : public AudioProcessor {
 public:
  using AudioProcessor::AudioProcessor;
  // A full copy counts every sample it returns.
  std::vector<float> audioSamples() const override {
    auto samples = AudioProcessor::audioSamples();
    copied += samples.size();
    return samples;
  }
  // Fills the snapshot's existing samples with a mark, lets the base update it, then restores any
  // sample still marked. A sample that was overwritten counts as copied again, and every sample
  // beyond the old size counts as new.
  void updateAudioSamples(AudioSampleSnapshot& snapshot) const override {
    constexpr float kMark = -12345.0f;  // no captured sample of these tests
    const std::vector<float> held = snapshot.samples;
    std::fill(snapshot.samples.begin(), snapshot.samples.end(), kMark);
    AudioProcessor::updateAudioSamples(snapshot);
    const std::size_t kept = std::min(held.size(), snapshot.samples.size());
    for (std::size_t i = 0; i < kept; ++i) {
      if (snapshot.samples[i] == kMark) {
        snapshot.samples[i] = held[i];
      } else {
        ++copied;
      }
    }
    copied += snapshot.samples.size() - kept;
  }
  mutable std::size_t copied = 0;
};

TEST_F(StreamingTest, EachWaitCopiesOnlyTheNewSamples) {
  const auto counting = std::make_shared<CopyCountingProcessor>(system);
  processor = counting;
  // 0.3 s arrives at every pause; a pass runs once more than a second is new.
  for (int i = 0; i < 12; ++i) onPause.push_back([&] { capture(4800, 0.1f); });
  // New audio counts from the previous pass, so after four pauses 19200 new samples first exceed
  // 16000. Passes therefore run at 19200, 38400 and 57600 samples.
  make()->startStreamTranscription();
  EXPECT_EQ(task->sampleCounts, (std::vector<std::size_t>{19200, 38400, 57600}));
  // 57600 copies for 57600 samples, so each sample was copied exactly once across all the waits.
  EXPECT_EQ(counting->copied, 57600u);
}

TEST(CaptureSnapshot, CopiesTheNewSamplesAndStartsAfreshAfterARestartOrPurge) {
  auto system = std::make_shared<FakeAudioInputSystem>();
  system->listing = std::vector<AudioInputDevice>{{1, "Microphone", 1, false, true}};
  system->formats = {{1, AudioFormat::deinterleavedFloat(16000, 1)}};
  AudioProcessor processor(system);
  AudioSampleSnapshot snapshot;
  processor.processBuffer({1, 2});
  processor.updateAudioSamples(snapshot);
  EXPECT_EQ(snapshot.samples, (std::vector<float>{1, 2}));
  processor.processBuffer({3});
  processor.updateAudioSamples(snapshot);
  EXPECT_EQ(snapshot.samples, (std::vector<float>{1, 2, 3}));
  // Purging keeps only the last sample, {3}. The next update replaces the snapshot rather than
  // appending to it.
  processor.purgeAudioSamples(1);
  processor.processBuffer({4, 5, 6});
  processor.updateAudioSamples(snapshot);
  EXPECT_EQ(snapshot.samples, (std::vector<float>{3, 4, 5, 6}));
  // A restart empties the capture, so the snapshot holds only samples taken after it.
  processor.startRecordingLive();
  processor.processBuffer({7, 8, 9, 10, 11});
  processor.updateAudioSamples(snapshot);
  EXPECT_EQ(snapshot.samples, (std::vector<float>{7, 8, 9, 10, 11}));
  processor.stopRecording();
}

// With two segments required, every segment but the last two is a candidate for confirmation. Each
// pass's clip timestamp is the confirmed end the previous pass left.
TEST_F(StreamingTest, SegmentsAreConfirmedOnceTwoLaterOnesFollow) {
  struct Pass {
    std::vector<TranscriptionSegment> segments;
    float clip;  // the clip timestamp the pass is given
    std::vector<std::int64_t> confirmed, unconfirmed;
    float lastConfirmedEnd;
  };
  const auto s = segment;
  const std::vector<Pass> table = {
      // Five segments: three confirmed, two left.
      {{s(1, 0, 1), s(2, 1, 4), s(3, 2, 3), s(4, 3, 4), s(5, 4, 5)}, 0, {1, 2, 3}, {4, 5}, 3},
      // Two: nothing confirmed, both replace the unconfirmed.
      {{s(4, 3, 4), s(5, 4, 5)}, 3, {1, 2, 3}, {4, 5}, 3},
      // The newly confirmed one ends where the last did: no change but the unconfirmed.
      {{s(3, 2, 3), s(6, 3, 6), s(7, 6, 7)}, 3, {1, 2, 3}, {6, 7}, 3},
      // Newly confirmed segments equal to a confirmed run: the end moves, nothing is appended.
      {{s(1, 0, 1), s(2, 1, 4), s(8, 7, 8), s(9, 8, 9)}, 3, {1, 2, 3}, {8, 9}, 4},
      {{s(6, 3, 6), s(7, 6, 7), s(8, 7, 8), s(9, 8, 9)}, 4, {1, 2, 3, 6, 7}, {8, 9}, 7},
  };

  // Each pass notes the state the previous one left.
  std::vector<State> afterPasses;
  for (const auto& pass : table) {
    // Each pause adds more than a second, so each pause starts one pass.
    onPause.push_back([&] { capture(16001, 0.1f); });
    task->passes.push_back([&](const TranscriptionCallback&) {
      // From the second pass on, the state at the start of a pass is the state the previous pass
      // left. The last state is taken after streaming stops.
      if (task->sampleCounts.size() > 1) {
        afterPasses.push_back(transcriber->state());
      }
      return resultOf(pass.segments);
    });
  }
  make()->startStreamTranscription();
  afterPasses.push_back(transcriber->state());
  ASSERT_EQ(afterPasses.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(task->clipTimestamps[i], std::vector<float>{table[i].clip});
    EXPECT_EQ(ids(afterPasses[i].confirmedSegments), table[i].confirmed);
    EXPECT_EQ(ids(afterPasses[i].unconfirmedSegments), table[i].unconfirmed);
    EXPECT_EQ(afterPasses[i].lastConfirmedSegmentEndSeconds, table[i].lastConfirmedEnd);
  }
}

TEST_F(StreamingTest, ScriptedModelsConfirmEachWindowsSegmentFromTheLastConfirmedEnd) {
  // The scripted decoder says its text from 0.00 to 2.00 s of every window.
  platform::testing::TemporaryFolder folder;
  // Writes a scripted model variant and builds the engine from it, so the transcriber runs the
  // engine's own stages.
  const auto variant = testing::writeScriptedVariant(folder.path() / "variant");
  DaziviziConfig config;
  config.modelFolder = variant.folder.string();
  config.verbose = false;
  const auto engine = Dazivizi::create(config);
  // 3 s, then 2 s more, 80000 samples in all.
  onPause = {[&] { capture(48000, 0.1f); }, [&] { capture(32000, 0.1f); }};
  // Zero segments are required, so every segment of a pass is confirmed at once.
  transcriber = AudioStreamTranscriber::create(engine->audioEncoder(), engine->featureExtractor(),
                                               engine->segmentSeeker(), engine->textDecoder(),
                                               engine->tokenizer(), processor, DecodingOptions(), 0,
                                               0.3f, 60, false, {}, services());
  transcriber->startStreamTranscription();

  const State state = transcriber->state();
  ASSERT_EQ(state.confirmedSegments.size(), 2u);
  // The first window's text, from 0 to 2 s, is confirmed.
  EXPECT_NE(state.confirmedSegments[0].text.find(" hello world<|2.00|>"), std::string::npos);
  EXPECT_FLOAT_EQ(state.confirmedSegments[0].start, 0.0f);
  EXPECT_FLOAT_EQ(state.confirmedSegments[0].end, 2.0f);
  // The second pass began at 2 s: its window's segment follows the first.
  EXPECT_FLOAT_EQ(state.confirmedSegments[1].start, 2.0f);
  // The second window starts at the confirmed end of 2 s, so its segment lands at 2 to 4 s.
  EXPECT_FLOAT_EQ(state.confirmedSegments[1].end, 4.0f);
  EXPECT_FLOAT_EQ(state.lastConfirmedSegmentEndSeconds, 4.0f);
  EXPECT_TRUE(state.unconfirmedSegments.empty());
  EXPECT_EQ(state.lastBufferSize, 80000);
}

TEST(StreamingEarlyStop, ComparesRecentCompressionAndAverageLogProbability) {
  DecodingOptions options;
  options.compressionRatioThreshold = 2.4f;
  options.logProbThreshold = -1.0f;
  const std::vector<std::int64_t> repeated(61, 50257);
  std::vector<std::int64_t> varied(61);
  // Distinct values, so the sequence does not repeat.
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<std::int64_t>(i * 7919);
  // The last 60 of 61 repeat; with a varied first token the window still sees only repeats.
  std::vector<std::int64_t> repeatedAfterOne = repeated;
  repeatedAfterOne[0] = 12345;
  DecodingOptions noThresholds = options;
  // Without thresholds, neither rule can trip.
  noThresholds.compressionRatioThreshold.reset();
  noThresholds.logProbThreshold.reset();

  struct Case {
    std::string name;
    TranscriptionProgress progress;
    DecodingOptions options;
    std::optional<bool> expected;
  };
  // Only the newest 60 tokens are judged, and only when there are more than 60. So 61 repeats trip
  // the compression rule, as do 60 repeats after one different token. The average must fall below
  // −1.0 to trip; an average equal to it does not, and a missing average cannot. A tripped rule
  // answers false; otherwise there is no answer.
  const std::vector<Case> cases = {
      {"61 repeated tokens", report("", 0, repeated), options, false},
      {"the window's last 60 repeat", report("", 0, repeatedAfterOne), options, false},
      {"exactly 60 are not tested", report("", 0, std::vector<std::int64_t>(60, 50257)), options,
       std::nullopt},
      {"varied tokens", report("", 0, varied), options, std::nullopt},
      {"no threshold: the rule is off", report("", 0, repeated), noThresholds, std::nullopt},
      {"average at the threshold", report("", 0, {}, -1.0f), options, std::nullopt},
      {"average below it", report("", 0, {}, -1.01f), options, false},
      {"no average", report("", 0, {}, std::nullopt), options, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the number of recent tokens judged, 60 here.
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(c.progress, c.options, 60), c.expected)
        << c.name;
  }
}

TEST_F(StreamingTest, ProgressReportsBuildTheHypothesisAndItsEarlierLines) {
  // Info level, so the fallback line is captured.
  EngineLogCapture log(Logging::LogLevel::info);
  std::optional<State> during;
  std::vector<std::optional<bool>> answers;
  onPause = {[&] { capture(16001, 0.1f); }};
  task->passes.push_back([&](const TranscriptionCallback& callback) {
    answers.push_back(callback(report("Hello there", 0)));
    answers.push_back(callback(report("Next", 0)));  // a new window: the old text is a line
    answers.push_back(callback(report("Nex", 1)));   // a fallback: the earlier text is dropped
    answers.push_back(callback(report("Next window", 1)));
    // The state is captured mid-pass, before the end of the pass clears the hypothesis.
    during = transcriber->state();
    return resultOf({});
  });
  make()->startStreamTranscription();
  ASSERT_TRUE(during.has_value());
  // The waiting text counts as the text of an earlier window too.
  EXPECT_EQ(during->unconfirmedText,
            (std::vector<std::string>{AudioStreamTranscriber::waitingText, "Hello there"}));
  EXPECT_EQ(during->currentText, "Next window");
  EXPECT_EQ(during->currentFallbacks, 1);
  EXPECT_TRUE(log.contains("Fallback occured: 1"));
  // None of the reports tripped an early-stop rule, so the callback gave no answer each time.
  EXPECT_EQ(answers, std::vector<std::optional<bool>>(4, std::nullopt));
  // The pass's end cleared both; the waiting that followed showed the waiting text again.
  EXPECT_EQ(transcriber->state().currentText, AudioStreamTranscriber::waitingText);
  EXPECT_TRUE(transcriber->state().unconfirmedText.empty());
}

TEST_F(StreamingTest, CapturedBuffersUpdateTheBufferEnergy) {
  // Two 160-sample buffers of levels 0.2 and 0.4 through the fake input's tap.
  onPause = {[&] {
    system->lastEngine()->deliver(
        platform::AudioBuffer::mono(16000, std::vector<float>(160, 0.2f)));
    system->lastEngine()->deliver(
        platform::AudioBuffer::mono(16000, std::vector<float>(160, 0.4f)));
  }};
  make()->startStreamTranscription();
  // The state mirrors the processor's energies, one value per delivered buffer.
  EXPECT_EQ(transcriber->state().bufferEnergy, processor->relativeEnergy());
  EXPECT_EQ(transcriber->state().bufferEnergy.size(), 2u);
}

TEST_F(StreamingTest, AFailingPassStopsCaptureAndReachesTheCaller) {
  EngineLogCapture log(Logging::LogLevel::error);
  onPause = {[&] { capture(16001, 0.1f); }};
  // The pass throws instead of answering.
  task->passes.push_back([](const TranscriptionCallback&) -> std::shared_ptr<TranscriptionResult> {
    throw VuvezurOrovo::modelsUnavailable();
  });
  make();
  try {
    transcriber->startStreamTranscription();
    FAIL() << "the failure did not reach the caller";
  } catch (const VuvezurOrovo& failure) {
    // The error reaches the caller as thrown, after being logged.
    EXPECT_EQ(failure, VuvezurOrovo::modelsUnavailable());
  }
  EXPECT_TRUE(log.contains("Error: Models are unavailable"));
  // Capture and recording are both off after the failure.
  EXPECT_FALSE(processor->isCapturing());
  EXPECT_FALSE(transcriber->state().isRecording);
  // A new start runs again.
  onPause.clear();
  pauses = 0;
  // With the script cleared, the first pause stops streaming; this second start asked for
  // permission again.
  transcriber->startStreamTranscription();
  EXPECT_EQ(permissionRequests, 2);
}

TEST_F(StreamingTest, ACaptureThatCannotStartStopsAndReachesTheCaller) {
  // The fake input refuses the next start.
  system->failNextStart = "no microphone";
  make();
  // The start failure propagates, and the loop never pauses.
  EXPECT_THROW(transcriber->startStreamTranscription(), std::runtime_error);
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_FALSE(processor->isCapturing());
  EXPECT_EQ(pauses, 0u);
}

TEST_F(StreamingTest, ACancelledPauseEndsTheLoopWithTheCancellation) {
  std::stop_source stop;
  onPause = {[&] {
    // The pause requests stop, then throws a cancellation.
    stop.request_stop();
    throw platform::CancellationError();
  }};
  make();
  EXPECT_THROW(transcriber->startStreamTranscription(stop.get_token()),
               platform::CancellationError);
  // Capture is stopped even though the loop ended with an exception.
  EXPECT_FALSE(processor->isCapturing());
}

}  // namespace
}  // namespace dazivizi
