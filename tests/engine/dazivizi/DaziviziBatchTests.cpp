/*
 * Exercises the batch and chunked transcription paths of the Dazivizi facade through
 * ObservedFacade. This subclass intercepts each window-sized transcribe call to inject failures,
 * cancellations and waits, and it tracks how many calls run at once. Each test builds an engine
 * over a scripted model variant written to a temporary folder. The tests check that outcomes come
 * back in input order, that worker counts and a bounded or threadless WorkerPool limit
 * concurrency, and that mismatched lists give one failure. They also check that long audio is cut
 * at silences and moved back onto its time line. WindowIds gathers progress window ids across
 * threads, because reports may arrive after a batch has returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using namespace std::chrono_literals;
using deriviz::ModelState;

// Loud enough for the energy detector: voice.
std::vector<float> voice(std::size_t samples) {
  // A 440 Hz sine at half amplitude, sampled at 16 kHz.
  std::vector<float> made(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    made[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return made;
}

// A facade whose single-array road can be told to fail, to wait for another input, and that
// records how many single-array runs are in flight at once.
class ObservedFacade : public Dazivizi {
 public:
  using Dazivizi::Dazivizi;
  using Dazivizi::transcribe;

  // Inputs of these lengths throw a transcription failure.
  std::set<std::size_t> failingLengths;
  // Inputs of these lengths end in a cancellation of their own.
  std::set<std::size_t> cancelledLengths;
  // Stopped once this many inputs have been transcribed.
  std::stop_source* stopSource = nullptr;
  // The number of completed inputs at which stopSource is asked to stop.
  int stopAfterInputs = 0;
  // Counts only the inputs whose base transcribe returned.
  std::atomic<int> transcribed = 0;
  // Every input fails, naming its length.
  bool failAll = false;
  // An input of this length waits until another input has finished.
  std::optional<std::size_t> waitingLength;
  // The current number of window-sized runs in progress, and the highest number seen at one time.
  std::atomic<int> inFlight = 0;
  std::atomic<int> mostInFlight = 0;
  // Guards finished and chunkOptions; changed is signalled each time an input leaves.
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  // Options of each window-sized call, so the options the chunked path passes down can be checked.
  std::vector<DecodingOptions> chunkOptions;
  // The highest totalUnitCount of progress seen at the start of a window-sized call.
  std::atomic<std::int64_t> unitsSeen = 0;

  Results transcribe(const std::vector<float>& audioArray,
                     const std::optional<DecodingOptions>& decodeOptions,
                     const TranscriptionCallback& callback,
                     SegmentDiscoveryCallback segmentCallback, std::stop_token stop) override {
    // Longer inputs go straight to the base class, which is the chunked path; the chunks it cuts
    // re-enter this override because each one fits a window.
    const bool chunk = static_cast<std::int64_t>(audioArray.size()) <= windowSamples();
    if (!chunk)
      return Dazivizi::transcribe(audioArray, decodeOptions, callback, segmentCallback, stop);
    if (decodeOptions) {
      const std::lock_guard lock(mutex);
      chunkOptions.push_back(*decodeOptions);
    }
    unitsSeen = std::max(unitsSeen.load(), progress()->totalUnitCount());
    // One report of our own, at once: the decoder's own reports are best effort and may be
    // dropped once their window has ended.
    if (callback) {
      callback(TranscriptionProgress({}, "", {}, std::nullopt, std::nullopt, std::nullopt, 99));
    }
    const int now = ++inFlight;
    int most = mostInFlight.load();
    // compare_exchange_weak reloads most on failure, so the loop ends once mostInFlight holds now
    // or a larger value stored by another thread.
    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
    }
    // The destructor runs on a return and on a throw alike, so failing inputs also lower inFlight
    // and wake any waiter.
    struct Leave {
      ObservedFacade& facade;
      ~Leave() {
        --facade.inFlight;
        const std::lock_guard lock(facade.mutex);
        ++facade.finished;
        facade.changed.notify_all();
      }
    } leave{*this};
    // An empty waitingLength compares unequal to every size, so no input waits.
    if (waitingLength == audioArray.size()) {
      std::unique_lock lock(mutex);
      // Waits up to ten seconds for any other input to finish; when inputs run one at a time none
      // can, and the input fails.
      if (!changed.wait_for(lock, 10s, [&] { return finished > 0; })) {
        throw VuvezurOrovo::transcriptionFailed("nobody finished first");
      }
    }
    // Checks run in order: failing lengths, then failAll, then cancelled lengths. Each throws
    // before the base transcribe, so none of these inputs counts as transcribed.
    if (failingLengths.contains(audioArray.size())) {
      throw VuvezurOrovo::transcriptionFailed("this input fails");
    }
    if (failAll) {
      throw VuvezurOrovo::transcriptionFailed(fmt::format("{} samples fail", audioArray.size()));
    }
    if (cancelledLengths.contains(audioArray.size())) throw platform::CancellationError();
    auto results = Dazivizi::transcribe(audioArray, decodeOptions, callback, segmentCallback, stop);
    const int done = ++transcribed;
    // The stop comes only after the Nth input has completed, so cancellation arrives once chunks
    // have already run.
    if (stopSource != nullptr && done == stopAfterInputs) stopSource->request_stop();
    return results;
  }
};

// The window ids of progress reports, which the decoder hands over from a worker of its own, so
// they may still arrive after the batch has returned (the callback keeps the record alive).
class WindowIds {
 public:
  TranscriptionCallback callback() {
    // The lambda holds its own shared_ptr to State, so reports arriving after this WindowIds
    // object is gone still have somewhere to go.
    return [state = state_](const TranscriptionProgress& report) -> std::optional<bool> {
      const std::lock_guard lock(state->mutex);
      state->ids.insert(report.windowId);
      state->changed.notify_all();
      return std::nullopt;
    };
  }
  // The ids once all of `expected` have arrived (or after ten seconds).
  std::set<std::int64_t> awaited(const std::set<std::int64_t>& expected) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, 10s, [&] {
      // std::includes needs sorted ranges, which std::set provides; on timeout the ids that did
      // arrive are returned, so a failed comparison shows which ones are missing.
      return std::includes(state_->ids.begin(), state_->ids.end(), expected.begin(),
                           expected.end());
    });
    return state_->ids;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::int64_t> ids;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DaziviziBatchTest : public ::testing::Test {
 protected:
  // createAs builds the engine as an ObservedFacade, so tests can set its hooks and read its
  // counters.
  std::shared_ptr<ObservedFacade> facade(testing::ScriptedVariantScript script = {},
                                         std::optional<bool> load = std::nullopt,
                                         std::shared_ptr<WorkerPool> pool = nullptr) {
    const auto variant = testing::writeScriptedVariant(folder.path() / "variant", script).folder;
    DaziviziConfig config;
    config.modelFolder = variant.string();
    config.verbose = false;
    config.load = load;
    config.workerPool = std::move(pool);
    return Dazivizi::createAs<ObservedFacade>(config);
  }
  static DecodingOptions workers(std::int64_t count) {
    DecodingOptions::Arguments arguments;
    arguments.concurrentWorkerCount = count;
    return DecodingOptions(arguments);
  }
  // Rethrows the stored exception to read its what() text; only exceptions derived from
  // std::exception are caught here.
  static std::string message(const TranscriptionOutcome& outcome) {
    try {
      std::rethrow_exception(outcome.error());
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  platform::testing::TemporaryFolder folder;
};

TEST_F(DaziviziBatchTest, ArraysComeBackInInputOrderWithTheFailureInItsPlace) {
  const auto engine = facade();
  // 32001 samples is the second input, index 1.
  engine->failingLengths = {32001};
  // The first input waits until another has finished, so completion order is not input order.
  engine->waitingLength = 32000;
  WindowIds windowIds;
  const std::vector<std::vector<float>> arrays = {voice(32000), voice(32001), voice(32002),
                                                  voice(32003), voice(32004)};
  const auto outcomes = engine->transcribeWithResults(arrays, workers(2), windowIds.callback());
  ASSERT_EQ(outcomes.size(), 5u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(message(outcomes[i]), "this input fails");
      continue;
    }
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_EQ(outcomes[i]->size(), 1u);
    EXPECT_EQ(outcomes[i]->front()->text(), "hello world");
  }
  // With two workers, no more than two inputs may be in flight at once.
  EXPECT_LE(engine->mostInFlight.load(), 2);
  EXPECT_EQ(windowIds.awaited({0, 1, 2, 3, 4}), (std::set<std::int64_t>{0, 1, 2, 3, 4}));

  // The optional form of the same batch gives an empty value where the failure was.
  const auto optional = engine->transcribe(arrays, workers(2));
  EXPECT_FALSE(optional[1].has_value());
  EXPECT_TRUE(optional[4].has_value());
}

TEST_F(DaziviziBatchTest, AWorkerCountOfZeroOrLessRunsEveryInputInOneBatch) {
  // Input 0 succeeds only if a peer finishes while it waits, which shows all three ran together.
  for (const std::int64_t count : {0, -3}) {
    SCOPED_TRACE(count);
    const auto engine = facade();
    // Input 0 waits for another to finish, which a batch of one could never give it.
    engine->waitingLength = 32000;
    const auto outcomes =
        engine->transcribeWithResults({voice(32000), voice(32001), voice(32002)}, workers(count));
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
  }
  // Absent options count as no workers too.
  const auto engine = facade();
  engine->waitingLength = 32000;
  // Both options are absent, so the waiting input again needs a concurrent peer.
  const auto outcomes =
      engine->transcribeWithOptions({voice(32000), voice(32001)}, {std::nullopt, std::nullopt});
  EXPECT_TRUE(outcomes[0].has_value());
}

TEST_F(DaziviziBatchTest, InputsShareTheBoundedPoolAndNeedNoThreadOfTheirOwn) {
  // One worker beside the caller: six inputs of one batch run two at a time.
  const auto bounded = facade({}, std::nullopt, std::make_shared<WorkerPool>(1));
  std::vector<std::vector<float>> arrays;
  for (std::size_t i = 0; i < 6; ++i) arrays.push_back(voice(32000 + i));
  for (const auto& outcome : bounded->transcribeWithResults(arrays, workers(0))) {
    EXPECT_TRUE(outcome.has_value());
  }
  EXPECT_LE(bounded->mostInFlight.load(), 2);
  // The pool never starts more than its single thread.
  EXPECT_LE(bounded->workerPool()->threadCount(), 1u);

  // No thread can be started: the caller runs every input and every file itself.
  const auto threadless = facade(
      {}, std::nullopt, std::make_shared<WorkerPool>(4, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }));
  const auto outcomes = threadless->transcribeWithResults(
      std::vector<std::vector<float>>(arrays.begin(), arrays.begin() + 3), workers(0));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
  // With no workers, the caller runs the inputs one after another, so at most one is in flight.
  EXPECT_EQ(threadless->mostInFlight.load(), 1);
  testing::writeWav(folder / "a.wav", voice(32000));
  testing::writeWav(folder / "b.wav", voice(32000));
  const auto files = threadless->transcribeWithResults(
      std::vector<std::filesystem::path>{folder / "a.wav", folder / "b.wav"}, workers(2));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].has_value());
  EXPECT_TRUE(files[1].has_value());
}

TEST_F(DaziviziBatchTest, UnbalancedListsGiveOneFailure) {
  const auto engine = facade();
  // Two empty lists balance and give no outcomes at all.
  EXPECT_TRUE(engine->transcribeWithOptions({}, {}).empty());
  // A mismatch gives a single outcome holding the error, not one outcome per input.
  const auto noArrays = engine->transcribeWithOptions({});
  ASSERT_EQ(noArrays.size(), 1u);
  EXPECT_EQ(message(noArrays[0]),
            "The number of audio arrays and decoding options must be balanced.");
  // Two offsets for one array.
  const auto offsets = engine->transcribeWithOptions({voice(32000)}, {std::nullopt},
                                                     std::vector<std::int64_t>{0, 1});
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(message(offsets[0]),
            "The number of audio arrays and seek offset indexes must be balanced.");
}

TEST_F(DaziviziBatchTest, SeekOffsetsMoveTheDiscoveredSegments) {
  const auto engine = facade();
  std::mutex mutex;
  std::multiset<std::int64_t> seeks;
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    const std::lock_guard lock(mutex);
    for (const auto& segment : segments) seeks.insert(segment.seek);
  });
  engine->transcribeWithOptions({voice(32000), voice(32001)}, {std::nullopt, std::nullopt},
                                std::vector<std::int64_t>{0, 480000});
  // Each input's segment seek is shifted by its offset: the first stays at 0, the second moves to
  // 480000.
  EXPECT_EQ(seeks, (std::multiset<std::int64_t>{0, 480000}));
}

TEST_F(DaziviziBatchTest, FilesLoadFirstAndAMissingOneKeepsItsPlace) {
  // Passing false for load leaves the models unloaded, so the batch has to load them first.
  const auto engine = facade({}, false);
  std::vector<ModelState> loads;
  engine->setModelStateCallback([&](std::optional<ModelState>, ModelState now) {
    if (now == ModelState::loading) loads.push_back(now);
  });
  std::vector<TranscriptionState> states;
  engine->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
  testing::writeWav(folder / "a.wav", voice(32000));
  testing::writeWav(folder / "c.wav", voice(32000));
  WindowIds windowIds;
  const auto outcomes =
      engine->transcribeWithResults({folder / "a.wav", folder / "missing.wav", folder / "c.wav"},
                                    workers(4), windowIds.callback());
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].has_value());
  // The missing file fails in its own slot, and its neighbours still succeed.
  EXPECT_FALSE(outcomes[1].has_value());
  EXPECT_TRUE(outcomes[2].has_value());
  // The third file is the second that loaded.
  EXPECT_EQ(windowIds.awaited({0, 1}), (std::set<std::int64_t>{0, 1}));
  // The state sequence is reported once for the whole batch, not once per file.
  EXPECT_EQ(states, (std::vector{TranscriptionState::convertingAudio,
                                 TranscriptionState::transcribing, TranscriptionState::finished}));
  // The unloaded models were loaded once, before the inputs ran.
  EXPECT_EQ(loads.size(), 1u);
  EXPECT_GT(engine->currentTimings().audioLoading, 0);

  // A callback that throws is logged; the batch still answers one outcome per file.
  testing::EngineLogCapture log(Logging::LogLevel::error);
  // This callback throws on every state change.
  engine->setTranscriptionStateCallback(
      [](TranscriptionState) { throw std::runtime_error("the view is gone"); });
  const auto again = engine->transcribeWithResults({folder / "a.wav"}, workers(4));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].has_value());
  EXPECT_TRUE(log.contains("The transcription state callback failed: the view is gone"));
}

// Three stretches of voice, parted by two-second silences in the second half of each window:
// the chunks are [0, 416000), [416000, 848000) and [848000, 1064000).
std::vector<float> threeChunksOfVoice() {
  // Voice up to 400000, silence to 432000 (32000 samples, two seconds at 16 kHz), voice to 832000,
  // silence to 864000, then voice to 1064000. The cuts fall at 416000 and 848000, mid-silence.
  std::vector<float> audio = voice(400000);
  audio.resize(432000, 0.0f);
  const auto second = voice(400000);
  audio.insert(audio.end(), second.begin(), second.end());
  audio.resize(864000, 0.0f);
  const auto third = voice(200000);
  audio.insert(audio.end(), third.begin(), third.end());
  return audio;
}

TEST_F(DaziviziBatchTest, LongAudioIsChunkedAtSilencesAndMovedBackOntoItsTimeLine) {
  const auto engine = facade();
  const auto audio = threeChunksOfVoice();
  // The middle chunk fails.
  engine->failingLengths = {432000};
  std::mutex mutex;
  std::multiset<std::int64_t> seeks;
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    const std::lock_guard lock(mutex);
    for (const auto& segment : segments) seeks.insert(segment.seek);
  });
  bool callerSegments = false;

  DecodingOptions::Arguments arguments;
  arguments.chunkingStrategy = ChunkingStrategy::vad;
  arguments.clipTimestamps = {0.0f};
  const Dazivizi::SegmentDiscoveryCallback callerCallback =
      [&](const std::vector<TranscriptionSegment>&) { callerSegments = true; };
  const auto results = engine->transcribe(audio, std::optional(DecodingOptions(arguments)),
                                          TranscriptionCallback{}, callerCallback, {});

  // Progress counts at least one unit per chunk.
  EXPECT_GE(engine->unitsSeen.load(), 3);
  ASSERT_EQ(engine->chunkOptions.size(), 3u);
  // Clip timestamps are dropped from each chunk's options, while the chunking strategy is kept.
  for (const auto& options : engine->chunkOptions) {
    EXPECT_TRUE(options.clipTimestamps.empty());
    EXPECT_EQ(options.chunkingStrategy, ChunkingStrategy::vad);
  }
  // The failed middle chunk is left out, leaving two results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->seekTime(), 0.0f);
  // 848000 samples divided by 16000 samples per second gives 53 seconds.
  EXPECT_EQ(results[1]->seekTime(), 53.0f);
  EXPECT_FLOAT_EQ(results[1]->segments().front().start, 53.0f);
  EXPECT_EQ(results[1]->segments().front().seek, 848000);
  // Chunk segments go to the engine's own discovery callback, not to the one passed by the caller.
  EXPECT_FALSE(callerSegments);
  EXPECT_EQ(seeks, (std::multiset<std::int64_t>{0, 848000}));
}

TEST_F(DaziviziBatchTest, TheChunkedRoadPassesCancellationOnAndReportsAFailureOfEveryChunk) {
  const auto engine = facade();
  const auto audio = threeChunksOfVoice();
  DecodingOptions::Arguments arguments;
  arguments.chunkingStrategy = ChunkingStrategy::vad;
  const std::optional<DecodingOptions> options = DecodingOptions(arguments);

  // Cancelled before the chunks run, as the single-window road is.
  std::stop_source cancelled;
  // Stop is requested before the call begins.
  cancelled.request_stop();
  EXPECT_THROW(
      engine->transcribe(audio, options, TranscriptionCallback{}, {}, cancelled.get_token()),
      platform::CancellationError);

  // Every chunk fails: the first chunk's error, not an empty success.
  engine->failAll = true;
  try {
    engine->transcribe(audio, options, TranscriptionCallback{}, {}, {});
    FAIL() << "no error";
  } catch (const VuvezurOrovo& error) {
    // 416000 samples is the length of the first chunk.
    EXPECT_EQ(error.message(), "416000 samples fail");
  }
}

// A cancellation that comes once chunks have run, or that one chunk ends in, cancels the run as
// a whole: never a transcript of the chunks that happened to finish.
TEST_F(DaziviziBatchTest, TheChunkedRoadIsCancelledAsAWholeWhenTheCancellationComesLate) {
  const auto audio = threeChunksOfVoice();
  DecodingOptions::Arguments arguments;
  arguments.chunkingStrategy = ChunkingStrategy::vad;
  const std::optional<DecodingOptions> options = DecodingOptions(arguments);

  // Cancelled once the first chunk is done, and once every chunk is.
  for (const int chunks : {1, 3}) {
    SCOPED_TRACE(chunks);
    const auto engine = facade();
    std::stop_source cancel;
    engine->stopSource = &cancel;
    engine->stopAfterInputs = chunks;
    EXPECT_THROW(
        engine->transcribe(audio, options, TranscriptionCallback{}, {}, cancel.get_token()),
        platform::CancellationError);
    EXPECT_GE(engine->transcribed.load(), chunks);
  }

  // The middle chunk is cancelled, the others are transcribed.
  const auto engine = facade();
  // The middle chunk throws a cancellation of its own.
  engine->cancelledLengths = {432000};
  EXPECT_THROW(engine->transcribe(audio, options, TranscriptionCallback{}, {}, {}),
               platform::CancellationError);
  // The first and third chunks still completed before the run was cancelled.
  EXPECT_EQ(engine->transcribed.load(), 2);
}

TEST_F(DaziviziBatchTest, LanguageIsDetectedOnTheFirstWindow) {
  // The scripted variant reports "es" as the spoken language, and the models start unloaded.
  const auto engine = facade({.spokenLanguage = "es"}, false);
  const auto detected = engine->detectLangauge(voice(80000));
  // Detection loads the models first.
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_EQ(detected.language, "es");
  EXPECT_FALSE(detected.langProbs.empty());

  // A 90-second file, longer than one window.
  testing::writeWav(folder / "long.wav", voice(90 * 16000));
  EXPECT_EQ(engine->detectLanguage(folder / "long.wav").language, "es");
  EXPECT_THROW(engine->detectLanguage(folder / "missing.wav"), VuvezurOrovo);

  const auto failure = [&](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const VuvezurOrovo& error) {
      return error.message();
    }
    return "no error";
  };
  // Without a tokenizer, detection fails before any model check.
  engine->setTokenizer(nullptr);
  EXPECT_EQ(failure([&] { engine->detectLangauge(voice(100)); }), "Tokenizer is unavailable");
  // A model that is not multilingual is refused with its own message.
  engine->textDecoder()->setIsModelMultilingual(false);
  EXPECT_EQ(failure([&] { engine->detectLangauge(voice(100)); }),
            "Language detection not supported for this model");
}

// A decoder whose language step always fails.
class BrokenLanguageDecoder : public TextDecoder {
 public:
  DecodingResult detectLanguage(const platform::ml::MultiArray&, DecodingInputsType&,
                                TokenSampling&, const DecodingOptions&, platform::ml::Half,
                                std::stop_token) override {
    throw std::runtime_error("the model said no");
  }
};

TEST_F(DaziviziBatchTest, AnyFailureOfTheLanguageStepIsReportedAsOne) {
  const auto variant = testing::writeScriptedVariant(folder.path() / "variant").folder;
  DaziviziConfig config;
  config.modelFolder = variant.string();
  config.verbose = false;
  // The engine is given the broken decoder in place of its default one.
  config.textDecoder = std::make_shared<BrokenLanguageDecoder>();
  const auto engine = Dazivizi::create(config);
  try {
    engine->detectLangauge(voice(32000));
    FAIL();
  } catch (const VuvezurOrovo& error) {
    // The decoder's runtime_error comes out as decodingFailed with a fixed message, not the
    // decoder's own text.
    EXPECT_EQ(error.errorCase(), VuvezurOrovo::Case::decodingFailed);
    EXPECT_EQ(error.message(), "Language detection failed");
  }
}

}  // namespace
}  // namespace dazivizi
