/*
 * These are the unit tests for DaziviziTranscriber. A scripted FakeDaziviziDriver replaces the
 * engine, and a manual main executor and a manual worker queue let each test decide exactly when
 * main-thread steps and background driver calls run. The fixture's start spawns a task and records
 * its outcome in a shared Started record, and settle alternates the two queues until neither has
 * work. The tests cover the single shared model load and its failure, the language and file checks
 * made before any load, trimming and blank rejection of text, one-at-a-time engine use in arrival
 * order, cancellation while waiting, loading or running, mapping of engine errors, and a final run
 * on a real thread pool.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "modules/transcriber/DaziviziTranscriber.h"
#include "modules/transcriber/testing/FakeDaziviziDriver.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using platform::TaskOutcome;
using testing::FakeDaziviziDriver;
using State = TranscriberState;

// A task spawned by a test: its handle and, once it ended, its outcome.
template <class T>
struct Started {
  // Kept so a test can cancel the running task.
  platform::TaskHandle handle;
  // The outcome is shared so the completion callback can fill it after start has returned. Copies
  // of Started then see the same result.
  std::shared_ptr<std::optional<TaskOutcome<T>>> outcome;

  bool finished() const { return outcome->has_value(); }
  bool succeeded() const { return finished() && (*outcome)->has_value(); }
  // Returns null both while the task is still running and after it succeeded.
  std::exception_ptr failure() const {
    return finished() && !(*outcome)->has_value() ? (*outcome)->error() : nullptr;
  }
  // Rethrows the stored error to test its type. Success, an unfinished task or any other exception
  // type all yield nullopt.
  std::optional<TranscriberError> transcriberError() const {
    try {
      if (auto error = failure()) std::rethrow_exception(error);
    } catch (const TranscriberError& error) {
      return error;
    } catch (...) {
    }
    return std::nullopt;
  }
  // True only for a CancellationError; a TranscriberError or a success gives false.
  bool cancelled() const {
    try {
      if (auto error = failure()) std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

class DaziviziTranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps fixtures apart, though it does not guarantee uniqueness.
    folder = fs::temp_directory_path() /
             ("quorvane-transcriber-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    audio = folder / "recording.wav";
    // The file only needs to exist. A missing path fails with audioFileUnreadable, as
    // MissingFileFailsWithoutStartingALoad shows.
    std::ofstream(audio) << "RIFF";
  }
  void TearDown() override { fs::remove_all(folder); }

  template <class T>
  Started<T> start(platform::Task<T> task, std::function<void()> onFinish = {}) {
    // The outcome lives on the heap because the callback that fills it may run long after this
    // call returns.
    auto outcome = std::make_shared<std::optional<TaskOutcome<T>>>();
    auto handle = platform::spawn<T>(environment, std::move(task),
                                     [outcome, onFinish](TaskOutcome<T> result) {
                                       outcome->emplace(std::move(result));
                                       // onFinish runs right after the outcome is stored, so it
                                       // sees the transcriber's state at the moment this task
                                       // ended.
                                       if (onFinish) onFinish();
                                     });
    return {handle, outcome};
  }

  // Runs the main thread and the worker until neither has anything left.
  void settle() {
    // Main-thread steps queue worker jobs, and worker jobs post answers back to the main thread.
    // The loop stops only when a worker pass runs nothing after the executor drained; for example,
    // load, then transcription, then delivery takes several rounds.
    do {
      executor->runUntilIdle();
    } while (worker->runAll() > 0);
  }

  Started<std::string> transcribe(std::optional<std::string> language = std::nullopt,
                                  std::optional<fs::path> file = std::nullopt,
                                  std::function<void()> onFinish = {}) {
    // The prompt is always absent here, and the file defaults to the fixture's recording.
    return start(transcriber->transcribe(file.value_or(audio), std::move(language), std::nullopt),
                 std::move(onFinish));
  }

  fs::path folder;
  fs::path audio;
  // Fields initialize in declaration order. executor and worker must precede environment, and
  // environment and driver must precede transcriber.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::ManualWorkerQueue> worker =
      std::make_shared<platform::ManualWorkerQueue>();
  platform::TaskEnvironment environment{executor, worker};
  std::shared_ptr<FakeDaziviziDriver> driver = std::make_shared<FakeDaziviziDriver>();
  // The model name and storage path passed here are what the load tests expect to find in the
  // driver's loadCalls.
  std::shared_ptr<DaziviziTranscriber> transcriber =
      DaziviziTranscriber::create(environment, driver, "openai_whisper-tiny", "/models/Quorvane");
};

TEST_F(DaziviziTranscriberTest, StartsUninitializedAndTouchesNothing) {
  // Creating the transcriber starts nothing; only a load or a transcription triggers the driver.
  EXPECT_EQ(transcriber->state(), State::uninitialized());
  // The default name differs from the one the fixture passes, so the load tests prove the given
  // name is used.
  EXPECT_EQ(DaziviziTranscriber::defaultModelName(), "openai_whisper-base");
  settle();
  EXPECT_TRUE(driver->loadCalls().empty());
}

TEST_F(DaziviziTranscriberTest, TwoLoadsWhilePendingMakeOneDriverCall) {
  // Both loads are started before either runs, so the second must join the first.
  auto first = start(transcriber->loadModel());
  auto second = start(transcriber->loadModel());
  // Only the main thread has run, so the single load job is still queued on the worker while the
  // state already reads loading.
  executor->runUntilIdle();
  EXPECT_EQ(transcriber->state(), State::loading());
  settle();

  ASSERT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_EQ(driver->loadCalls()[0].name, "openai_whisper-tiny");
  EXPECT_EQ(driver->loadCalls()[0].modelStorage, fs::path("/models/Quorvane"));
  EXPECT_TRUE(first.succeeded());
  EXPECT_TRUE(second.succeeded());
  EXPECT_EQ(transcriber->state(), State::ready());

  // Once ready, both loadModel and retryModelLoad succeed at once without another driver call.
  auto later = start(transcriber->loadModel());
  auto retry = start(transcriber->retryModelLoad());
  settle();
  EXPECT_TRUE(later.succeeded());
  EXPECT_TRUE(retry.succeeded());
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_EQ(transcriber->state(), State::ready());
}

TEST_F(DaziviziTranscriberTest, TwoLoadsShareOneFailure) {
  // An engine error's message becomes its case name followed by its quoted description.
  driver->scriptLoadFailure(std::make_exception_ptr(dazivizi::VuvezurOrovo::modelsUnavailable()));
  auto first = start(transcriber->loadModel());
  auto second = start(transcriber->loadModel());
  settle();

  auto expected =
      TranscriberError::modelLoadFailed("modelsUnavailable(\"Models are unavailable\")");
  EXPECT_EQ(first.transcriberError(), expected);
  EXPECT_EQ(second.transcriberError(), expected);
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_EQ(transcriber->state(), State::failed(expected));
}

TEST_F(DaziviziTranscriberTest, FailedLoadIsReportedAgainWithoutDriverCallUntilRetry) {
  // For a plain exception, what() becomes the message unchanged.
  driver->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("disk full")));
  auto first = start(transcriber->loadModel());
  settle();
  auto expected = TranscriberError::modelLoadFailed("disk full");
  ASSERT_EQ(first.transcriberError(), expected);

  // In the failed state, both a load and a transcription report the stored failure without
  // touching the driver.
  auto again = start(transcriber->loadModel());
  auto transcription = transcribe();
  settle();
  EXPECT_EQ(again.transcriberError(), expected);
  EXPECT_EQ(transcription.transcriberError(), expected);
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_TRUE(driver->transcribeCalls().empty());
  EXPECT_EQ(transcriber->state(), State::failed(expected));

  std::vector<State> statesAtRetry;
  // Only retryModelLoad leaves the failed state, and it shows loading before the worker runs.
  auto retry = start(transcriber->retryModelLoad());
  executor->runUntilIdle();
  EXPECT_EQ(transcriber->state(), State::loading());
  EXPECT_EQ(driver->loadCalls().size(), 1u);  // the load waits on the worker
  settle();
  EXPECT_TRUE(retry.succeeded());
  EXPECT_EQ(driver->loadCalls().size(), 2u);
  EXPECT_EQ(transcriber->state(), State::ready());
}

TEST_F(DaziviziTranscriberTest, LoadFailureReachesEveryWaitingTranscription) {
  driver->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("offline")));
  // Both transcriptions start the same single load, so one failure reaches both, and neither
  // reaches the engine.
  auto first = transcribe();
  auto second = transcribe("en");
  settle();
  auto expected = TranscriberError::modelLoadFailed("offline");
  EXPECT_EQ(first.transcriberError(), expected);
  EXPECT_EQ(second.transcriberError(), expected);
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_TRUE(driver->transcribeCalls().empty());
  EXPECT_EQ(transcriber->state(), State::failed(expected));
}

struct LanguageCase {
  std::optional<std::string> given;
  std::optional<std::string> passed;  // what the driver receives
  // False means an unsupportedLanguage error is expected for given.
  bool supported;
};

// Names each parameter in test output, printing none when no language is given.
void PrintTo(const LanguageCase& c, std::ostream* out) {
  *out << (c.given ? "\"" + *c.given + "\"" : std::string("none"));
}

class DaziviziTranscriberLanguageTest : public DaziviziTranscriberTest,
                                        public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(DaziviziTranscriberLanguageTest, LanguageIsCheckedBeforeTheFileAndTheLoad) {
  const auto& c = GetParam();
  // A supported language must reach the driver in the passed form.
  if (c.supported) {
    auto result = transcribe(c.given);
    settle();
    ASSERT_TRUE(result.succeeded());
    ASSERT_EQ(driver->transcribeCalls().size(), 1u);
    EXPECT_EQ(driver->transcribeCalls()[0].language, c.passed);
  } else {
    // The file is missing too: the language is reported first, and no load starts.
    auto result = transcribe(c.given, folder / "missing.wav");
    settle();
    // The error carries the language exactly as given, not normalised.
    EXPECT_EQ(result.transcriberError(), TranscriberError::unsupportedLanguage(*c.given));
    EXPECT_TRUE(driver->loadCalls().empty());
    EXPECT_EQ(transcriber->state(), State::uninitialized());
  }
}

// An absent language, or auto in any letter case, means detection (nullopt). Codes are lowercased,
// so EN becomes en. Surrounding spaces are not trimmed and make a code unsupported. Empty text and
// fr in any case are rejected.
INSTANTIATE_TEST_SUITE_P(
    Languages, DaziviziTranscriberLanguageTest,
    ::testing::Values(
        LanguageCase{std::nullopt, std::nullopt, true}, LanguageCase{"auto", std::nullopt, true},
        LanguageCase{"AUTO", std::nullopt, true}, LanguageCase{"aUtO", std::nullopt, true},
        LanguageCase{"EN", "en", true}, LanguageCase{"zh", "zh", true},
        LanguageCase{"Ja", "ja", true}, LanguageCase{"tl", "tl", true},
        LanguageCase{"es", "es", true}, LanguageCase{" en", std::nullopt, false},
        LanguageCase{"en ", std::nullopt, false}, LanguageCase{"fr", std::nullopt, false},
        LanguageCase{"FR", std::nullopt, false}, LanguageCase{"", std::nullopt, false}));

TEST_F(DaziviziTranscriberTest, MissingFileFailsWithoutStartingALoad) {
  auto missing = folder / "missing.wav";
  auto result = transcribe(std::nullopt, missing);
  settle();
  // The error carries the path that could not be read.
  EXPECT_EQ(result.transcriberError(), TranscriberError::audioFileUnreadable(missing));
  EXPECT_TRUE(driver->loadCalls().empty());
  EXPECT_EQ(transcriber->state(), State::uninitialized());
}

// Cancelling before the task runs still lets the language check go first. The unsupported call
// therefore reports its language error rather than a cancellation.
TEST_F(DaziviziTranscriberTest, CancelledBeforeItStartsFailsWithoutLoading) {
  auto cancelled = transcribe();
  cancelled.handle.cancel();
  auto unsupported = transcribe("fr");
  unsupported.handle.cancel();
  settle();
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_EQ(unsupported.transcriberError(), TranscriberError::unsupportedLanguage("fr"));
  EXPECT_TRUE(driver->loadCalls().empty());
  EXPECT_EQ(transcriber->state(), State::uninitialized());
}

TEST_F(DaziviziTranscriberTest, PromptAndLanguageReachTheDriverUntouched) {
  // A 600-character prompt with trailing spaces must arrive byte for byte: no trimming and no
  // length cut at this layer.
  std::string prompt(600, 'x');
  prompt += "  ";
  auto withPrompt = start(transcriber->transcribe(audio, "EN", prompt));
  // Called through the base interface with only a file, so language and prompt default to absent.
  auto plain = start(static_cast<Transcriber&>(*transcriber).transcribe(audio));
  settle();
  ASSERT_TRUE(withPrompt.succeeded());
  ASSERT_TRUE(plain.succeeded());
  auto calls = driver->transcribeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].audioFile, audio);
  EXPECT_EQ(calls[0].language, "en");
  EXPECT_EQ(calls[0].prompt, prompt);
  EXPECT_EQ(calls[1].language, std::nullopt);
  EXPECT_EQ(calls[1].prompt, std::nullopt);
}

// A recording with no file: its samples reach the driver as they are, in turn with the files,
// after the same load, and its text is trimmed like a file's.
TEST_F(DaziviziTranscriberTest, SamplesHeldInMemoryAreTranscribedLikeAFile) {
  // The samples are shared and const, and the driver must receive the same values.
  const auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, -0.25f});
  // Scripted texts are consumed in the order engine calls run, so the file call gets the first and
  // the sample call the second.
  driver->scriptText("from the file");
  driver->scriptText("  from memory \n");
  auto fromFile = transcribe("en");
  auto fromMemory = start(transcriber->transcribeSamples(samples, "ES", "Quorvane"));
  settle();
  ASSERT_TRUE(fromFile.succeeded());
  ASSERT_TRUE(fromMemory.succeeded());
  // The surrounding spaces and newline are trimmed away, as for a file.
  EXPECT_EQ(**fromMemory.outcome, "from memory");
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  const auto calls = driver->transcribeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // A file call carries no samples, and a sample call carries an empty file path.
  EXPECT_EQ(calls[0].samples, std::nullopt);
  EXPECT_TRUE(calls[1].audioFile.empty());
  EXPECT_EQ(calls[1].samples, *samples);
  EXPECT_EQ(calls[1].language, "es");
  EXPECT_EQ(calls[1].prompt, "Quorvane");
  EXPECT_EQ(transcriber->state(), State::ready());
}

struct TextCase {
  std::string engineText;
  std::optional<std::string> answer;  // absent: emptyTranscript
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.engineText);
}

class DaziviziTranscriberTextTest : public DaziviziTranscriberTest,
                                    public ::testing::WithParamInterface<TextCase> {};

// Even when an emptyTranscript error is returned, the transcriber goes back to ready.
TEST_P(DaziviziTranscriberTextTest, EngineTextIsTrimmedAndBlankTextRejected) {
  driver->scriptText(GetParam().engineText);
  auto result = transcribe();
  settle();
  if (GetParam().answer) {
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(**result.outcome, *GetParam().answer);
  } else {
    EXPECT_EQ(result.transcriberError(), TranscriberError::emptyTranscript());
  }
  EXPECT_EQ(transcriber->state(), State::ready());
}

// ASCII whitespace and the Unicode whitespace escapes are trimmed. The blank-audio marker on its
// own, in any case and after trimming, counts as empty. With other text, or repeated, it is
// returned verbatim.
INSTANTIATE_TEST_SUITE_P(
    Texts, DaziviziTranscriberTextTest,
    ::testing::Values(TextCase{"  Hello  there \n", "Hello  there"},
                      TextCase{"\t\u00A0Hi\u2003\u2028", "Hi"}, TextCase{"", std::nullopt},
                      TextCase{" \n\t\r ", std::nullopt}, TextCase{"[BLANK_AUDIO]", std::nullopt},
                      TextCase{"  [blank_audio] \n", std::nullopt},
                      TextCase{"[Blank_Audio]", std::nullopt},
                      TextCase{"[BLANK_AUDIO] thanks for watching",
                               "[BLANK_AUDIO] thanks for watching"},
                      TextCase{"[BLANK_AUDIO][BLANK_AUDIO]", "[BLANK_AUDIO][BLANK_AUDIO]"}));

TEST_F(DaziviziTranscriberTest, ThreeTranscriptionsRunOneAfterAnotherInArrivalOrder) {
  std::vector<std::string> events;
  // record returns a callback that logs its label with the transcriber's state at the moment it
  // runs.
  auto record = [&](std::string what) {
    return [&events, this, what] {
      std::string state = transcriber->state() == State::ready()          ? "ready"
                          : transcriber->state() == State::transcribing() ? "transcribing"
                                                                          : "other";
      events.push_back(what + ":" + state);
    };
  };
  // One engine hook and one text are scripted per file; each is consumed by the next engine call
  // in turn.
  for (std::string name : {"a", "b", "c"}) {
    std::ofstream(folder / (name + ".wav")) << "RIFF";
    driver->onNextTranscribe(record("engine"));
    driver->scriptText(name);
  }
  auto a = transcribe(std::nullopt, folder / "a.wav", record("done a"));
  auto b = transcribe(std::nullopt, folder / "b.wav", record("done b"));
  auto c = transcribe(std::nullopt, folder / "c.wav", record("done c"));

  settle();

  // Each engine call sees transcribing, and each caller finishes with the state back at ready
  // before the next engine call starts, so the calls never interleave.
  EXPECT_THAT(events,
              ::testing::ElementsAre("engine:transcribing", "done a:ready", "engine:transcribing",
                                     "done b:ready", "engine:transcribing", "done c:ready"));
  auto calls = driver->transcribeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].audioFile, folder / "a.wav");
  EXPECT_EQ(calls[1].audioFile, folder / "b.wav");
  EXPECT_EQ(calls[2].audioFile, folder / "c.wav");
  EXPECT_EQ(**a.outcome, "a");
  EXPECT_EQ(**b.outcome, "b");
  EXPECT_EQ(**c.outcome, "c");
  EXPECT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_EQ(transcriber->state(), State::ready());
}

TEST_F(DaziviziTranscriberTest, OnlyOneTranscriptionIsInsideTheEngineAtATime) {
  auto a = transcribe();
  auto b = transcribe();
  settle();  // first a load, then both transcriptions, each alone
  ASSERT_TRUE(a.succeeded());
  ASSERT_TRUE(b.succeeded());

  // The model is loaded by now, so c and d go straight to transcription.
  auto c = transcribe();
  auto d = transcribe();
  // c holds the engine while d waits on the main side, so only c's engine job is queued.
  executor->runUntilIdle();
  EXPECT_EQ(worker->pendingCount(), 1u);
  EXPECT_EQ(transcriber->state(), State::transcribing());
  // runNext runs only c's engine call. The main thread then delivers c and hands the slot to d,
  // whose job is queued next.
  worker->runNext();
  executor->runUntilIdle();
  EXPECT_TRUE(c.succeeded());
  EXPECT_FALSE(d.finished());
  EXPECT_EQ(worker->pendingCount(), 1u);
  settle();
  EXPECT_TRUE(d.succeeded());
}

TEST_F(DaziviziTranscriberTest, CancelledWhileWaitingKeepsItsPlaceThenHandsTheSlotOn) {
  // The warm-up load keeps the model load from occupying the worker queue in the checks below.
  auto warmUp = start(transcriber->loadModel());
  settle();
  for (std::string name : {"a", "b", "c"}) std::ofstream(folder / (name + ".wav")) << "RIFF";

  std::optional<State> stateWhenBEnded;
  auto a = transcribe(std::nullopt, folder / "a.wav");
  auto b =
      transcribe(std::nullopt, folder / "b.wav", [&] { stateWhenBEnded = transcriber->state(); });
  auto c = transcribe(std::nullopt, folder / "c.wav");
  executor->runUntilIdle();
  ASSERT_EQ(worker->pendingCount(), 1u);  // a is in the engine, b and c wait

  b.handle.cancel();
  executor->runUntilIdle();
  EXPECT_FALSE(b.finished());  // waiting is not ended by cancellation

  worker->runNext();
  executor->runUntilIdle();
  EXPECT_TRUE(a.succeeded());
  // b ends only when a frees the slot, and at that moment the state is ready.
  EXPECT_TRUE(b.cancelled());
  EXPECT_EQ(stateWhenBEnded, State::ready());
  EXPECT_EQ(transcriber->state(), State::transcribing());  // c took the slot
  settle();
  EXPECT_TRUE(c.succeeded());
  auto calls = driver->transcribeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].audioFile, folder / "a.wav");
  // The cancelled b never reached the driver; c followed a directly.
  EXPECT_EQ(calls[1].audioFile, folder / "c.wav");
  EXPECT_EQ(transcriber->state(), State::ready());
}

TEST_F(DaziviziTranscriberTest, CancelledWhileTheEngineRunsStopsItAndFreesTheSlot) {
  auto a = transcribe();
  settle();
  auto b = transcribe();
  executor->runUntilIdle();
  ASSERT_EQ(worker->pendingCount(), 1u);
  // b's engine call is queued on the worker; cancelling asks its stop token to stop.
  b.handle.cancel();
  executor->runUntilIdle();
  EXPECT_FALSE(b.finished());  // the engine call is still out
  settle();
  EXPECT_TRUE(b.cancelled());
  ASSERT_EQ(driver->transcribeCalls().size(), 2u);
  // The fake records that the stop request reached the engine call.
  EXPECT_TRUE(driver->transcribeCalls()[1].stopRequested);
  EXPECT_EQ(transcriber->state(), State::ready());

  // The cancelled engine call freed the slot, so a new transcription proceeds normally.
  auto c = transcribe();
  settle();
  EXPECT_TRUE(c.succeeded());
}

TEST_F(DaziviziTranscriberTest, CancelledCallerStillWaitsForTheSharedLoad) {
  auto a = transcribe();
  executor->runUntilIdle();
  ASSERT_EQ(worker->pendingCount(), 1u);  // the load
  // Cancelling a caller does not stop a load that other callers may share, so the load completes
  // and the model ends ready.
  a.handle.cancel();
  executor->runUntilIdle();
  EXPECT_FALSE(a.finished());
  settle();
  EXPECT_TRUE(a.cancelled());
  ASSERT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_FALSE(driver->loadCalls()[0].stopRequested);
  EXPECT_TRUE(driver->transcribeCalls().empty());
  EXPECT_EQ(transcriber->state(), State::ready());
}

TEST_F(DaziviziTranscriberTest, StopLoadingStopsTheDriversLoadInFlight) {
  transcriber->stopLoading();  // nothing in flight: harmless
  auto load = start(transcriber->loadModel());
  executor->runUntilIdle();
  ASSERT_EQ(worker->pendingCount(), 1u);
  // Stopping while the load job is still queued means the driver sees the request as soon as it
  // runs.
  transcriber->stopLoading();
  settle();
  ASSERT_EQ(driver->loadCalls().size(), 1u);
  EXPECT_TRUE(driver->loadCalls()[0].stopRequested);
  // Only the failure's type and the failed case are checked here, not its message.
  EXPECT_TRUE(load.transcriberError().has_value());
  EXPECT_EQ(transcriber->state().stateCase(), State::Case::failed);
}

struct EngineFailureCase {
  std::string name;
  // The exception the fake driver throws from its transcribe call.
  std::exception_ptr failure;
  std::optional<TranscriberError> expected;  // absent: a cancellation
};

void PrintTo(const EngineFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class DaziviziTranscriberEngineFailureTest
    : public DaziviziTranscriberTest,
      public ::testing::WithParamInterface<EngineFailureCase> {};

TEST_P(DaziviziTranscriberEngineFailureTest, EngineFailuresAreMapped) {
  // After any engine failure, the state returns to ready and the next transcription succeeds.
  driver->scriptTranscribeFailure(GetParam().failure);
  auto failed = transcribe();
  settle();
  if (GetParam().expected) {
    EXPECT_EQ(failed.transcriberError(), GetParam().expected);
  } else {
    EXPECT_TRUE(failed.cancelled());
  }
  EXPECT_EQ(transcriber->state(), State::ready());

  auto next = transcribe();
  settle();
  EXPECT_TRUE(next.succeeded());
}

// Engine errors become transcriptionFailed with the case name and the quoted, escaped message. A
// TranscriberError passes through unchanged, other exceptions use what(), and a cancellation stays
// a cancellation. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Failures, DaziviziTranscriberEngineFailureTest,
    ::testing::Values(
        EngineFailureCase{
            "EngineError",
            std::make_exception_ptr(dazivizi::VuvezurOrovo::decodingFailed("bad \"window\"")),
            TranscriberError::transcriptionFailed("decodingFailed(\"bad \\\"window\\\"\")")},
        EngineFailureCase{
            "EngineErrorWithDefaultMessage",
            std::make_exception_ptr(dazivizi::VuvezurOrovo::loadAudioFailed()),
            TranscriberError::transcriptionFailed("loadAudioFailed(\"Load audio failed\")")},
        EngineFailureCase{
            "PipelineNotLoaded",
            std::make_exception_ptr(TranscriberError::transcriptionFailed("pipeline not loaded")),
            TranscriberError::transcriptionFailed("pipeline not loaded")},
        EngineFailureCase{"PlatformError",
                          std::make_exception_ptr(std::runtime_error("No such device")),
                          TranscriberError::transcriptionFailed("No such device")},
        EngineFailureCase{"Cancellation", std::make_exception_ptr(platform::CancellationError()),
                          std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A driver that notes how many of its calls are running at once, for runs on real threads.
class OverlapCountingDriver final : public DaziviziDriver {
 public:
  // Loading does nothing, so the threaded transcriber becomes ready at once.
  void loadModel(const std::string&, const fs::path&, std::stop_token) override {}
  std::string transcribe(const fs::path& audioFile, const std::optional<std::string>&,
                         const std::optional<std::string>&, std::stop_token) override {
    // inside counts the calls running now. The compare-exchange loop raises widest_ to inside and
    // reloads widest whenever another thread changed it; it stops once widest is at least inside.
    int inside = ++inside_;
    int widest = widest_.load();
    while (inside > widest && !widest_.compare_exchange_weak(widest, inside)) {
    }
    // Give another call the chance to enter if the transcriber let it.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    --inside_;
    // The file stem, such as a for a.wav, lets each caller check that it got its own answer.
    return audioFile.stem().string();
  }
  // The sample variant is not used by this test.
  std::string transcribe(const std::vector<float>&, const std::optional<std::string>&,
                         const std::optional<std::string>&, std::stop_token) override {
    return {};
  }
  int widest() const { return widest_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> widest_{0};
};

// The live shape: the driver runs on a pool of worker threads and answers back to the main
// thread. Engine calls still never overlap, and the callers get their own texts.
TEST_F(DaziviziTranscriberTest, DriverCallsOnWorkerThreadsNeverOverlap) {
  // Three threads make overlapping calls possible if the transcriber allowed them.
  auto pool = std::make_shared<platform::ThreadPoolQueue>(3);
  auto counting = std::make_shared<OverlapCountingDriver>();
  auto threaded = DaziviziTranscriber::create(platform::TaskEnvironment{executor, pool}, counting,
                                              "openai_whisper-tiny", folder);
  std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<Started<std::string>> started;
  for (const auto& name : names) {
    std::ofstream(folder / (name + ".wav")) << "RIFF";
    started.push_back(start(threaded->transcribe(folder / (name + ".wav"), "en", std::nullopt)));
  }
  auto allFinished = [&] {
    for (const auto& one : started) {
      if (!one.finished()) return false;
    }
    return true;
  };
  // The workers post their answers to the main thread; run it until every caller is answered.
  while (!allFinished()) {
    executor->runUntilIdle();
    // Yielding gives the pool threads time to finish and post their answers.
    std::this_thread::yield();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(started[i].succeeded()) << names[i];
    EXPECT_EQ(**started[i].outcome, names[i]);
  }
  // A peak of 1 means no two engine calls ever ran at once.
  EXPECT_EQ(counting->widest(), 1);
  EXPECT_EQ(threaded->state(), State::ready());
}

}  // namespace
}  // namespace quorvane
