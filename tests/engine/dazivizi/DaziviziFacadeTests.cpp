/*
 * Exercises the Dazivizi facade against a scripted model variant written into a temporary folder.
 * The tests cover how the configuration decides what construction loads, which settings
 * construction takes, the state callbacks and timings on the file path, cancellation on the
 * sample-array path, and closing the microphone. The fixture writes the variant before each test
 * and hands out a config that points at it. Each test builds its own facade with Dazivizi::create
 * and then inspects model state, tokenizer, decoder, timings and progress.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <vector>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/testing/FakeAudioInput.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using deriviz::ModelState;
namespace fs = std::filesystem;

class DaziviziFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test, so each test gets a freshly written variant inside its own temporary
    // folder; only the folder path of the written variant is kept.
    variant = testing::writeScriptedVariant(folder.path() / "variant").folder;
  }
  // Logging::shared() is process-wide, so the debug level set in the settings test would carry
  // into later tests unless it is reset here.
  void TearDown() override { Logging::shared().setLogLevel(Logging::LogLevel::none); }

  // Base configuration for the tests. It points at the scripted variant and turns verbose off, so
  // construction leaves the log level quiet. Tests change download, prewarm and load on top of it.
  DaziviziConfig localConfig() const {
    DaziviziConfig config;
    config.modelFolder = variant.string();
    config.verbose = false;
    return config;
  }
  // Returns the message of a VuvezurOrovo thrown by the action, or the literal "no error" when the
  // action returns normally. Exceptions of any other type are not caught here and propagate to the
  // test.
  std::string errorMessage(const std::function<void()>& action) {
    try {
      action();
    } catch (const VuvezurOrovo& error) {
      return error.message();
    }
    return "no error";
  }

  // Owns the temporary directory holding the variant and any WAV files the tests write; it lives
  // as long as the fixture.
  platform::testing::TemporaryFolder folder;
  fs::path variant;
};

TEST_F(DaziviziFacadeTest, TheConfigurationDecidesWhatConstructionLoads) {
  struct Case {
    const char* name;
    bool withFolder;
    std::optional<bool> prewarm;
    std::optional<bool> load;
    ModelState state;
    bool tokenizer;
  };
  // Each row gives: whether a folder is set, prewarm and load (nullopt keeps the config default),
  // the expected model state, and whether a tokenizer exists. In these rows only a load yields a
  // tokenizer, prewarm without load stops at prewarmed, and with no folder nothing loads even with
  // default flags.
  const Case cases[] = {
      {"folder alone loads", true, std::nullopt, std::nullopt, ModelState::loaded, true},
      {"load false keeps it unloaded", true, std::nullopt, false, ModelState::unloaded, false},
      {"prewarm alone", true, true, false, ModelState::prewarmed, false},
      {"prewarm and load", true, true, true, ModelState::loaded, true},
      {"no folder and no download", false, std::nullopt, std::nullopt, ModelState::unloaded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaziviziConfig config = localConfig();
    if (!c.withFolder) config.modelFolder.reset();
    // Download is off in every row, so a missing folder cannot be filled by fetching, and the last
    // row stays unloaded.
    config.download = false;
    config.prewarm = c.prewarm;
    config.load = c.load;
    const auto facade = Dazivizi::create(config);
    EXPECT_EQ(facade->modelState(), c.state);
    EXPECT_EQ(facade->tokenizer() != nullptr, c.tokenizer);
    // In every row the decoder shares the facade's tokenizer, including the rows where both are
    // null.
    EXPECT_EQ(facade->textDecoder()->tokenizer(), facade->tokenizer());
    EXPECT_EQ(facade->modelFolder().has_value(), c.withFolder);
  }

  // Without a folder the first load says so.
  DaziviziConfig none;
  // Built from a default config rather than localConfig, so no model folder is given, and
  // loadModels has to fail with the folder message.
  none.download = false;
  none.verbose = false;
  const auto facade = Dazivizi::create(none);
  EXPECT_EQ(errorMessage([&] { facade->loadModels(); }), "Model folder is not set.");
}

TEST_F(DaziviziFacadeTest, SettingsAreTakenOnceWithTheirDefaults) {
  DaziviziConfig config = localConfig();
  config.load = false;
  config.downloadBase = folder.path() / "downloads";
  config.verbose = true;
  config.logLevel = Logging::LogLevel::debug;
  // An empty filter list in the config replaces the filter already set on the supplied decoder, as
  // the check on its logitsFilters below shows.
  config.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
  auto decoder = std::make_shared<TextDecoder>();
  decoder->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{
      std::make_shared<SuppressBlankFilter>(testing::smallTokenizer()->specialTokens(), 0)});
  // A decoder passed in the config is used as is: the facade returns that same shared pointer.
  config.textDecoder = decoder;
  const auto facade = Dazivizi::create(config);

  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::debug);
  // With downloadBase set, the tokenizer folder is reported as that base path itself.
  EXPECT_EQ(facade->tokenizerFolder(), folder.path() / "downloads");
  EXPECT_EQ(facade->textDecoder(), decoder);
  EXPECT_EQ(decoder->logitsFilters(), std::vector<std::shared_ptr<LogitsFiltering>>{});
  EXPECT_EQ(facade->modelVariant(), ModelVariant::tiny);
  EXPECT_EQ(facade->voiceActivityDetector(), nullptr);

  // The second create sets the shared level back to none while logLevel is still debug, so verbose
  // decides whether the configured level is applied.
  config.verbose = false;
  Dazivizi::create(config);
  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);

  // Every assignment of the state is reported, also of the same state.
  std::vector<std::pair<std::optional<ModelState>, ModelState>> states;
  // The callback gets the previous state as an optional, together with the new one.
  facade->setModelStateCallback(
      [&](std::optional<ModelState> old, ModelState now) { states.emplace_back(old, now); });
  facade->setModelState(ModelState::unloaded);
  EXPECT_EQ(states, (std::vector<std::pair<std::optional<ModelState>, ModelState>>{
                        {ModelState::unloaded, ModelState::unloaded}}));
}

TEST_F(DaziviziFacadeTest, TheFileRoadReportsItsStatesAndLoadingTime) {
  DaziviziConfig config = localConfig();
  // Prewarmed but not loaded, so the first successful transcription has to load the models on its
  // way.
  config.prewarm = true;
  config.load = false;
  const auto facade = Dazivizi::create(config);
  std::vector<TranscriptionState> states;
  facade->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });

  // A file that is not there: the loader's error after converting.
  EXPECT_THROW(facade->transcribe(folder.path() / "missing.wav"), VuvezurOrovo);
  EXPECT_EQ(states, std::vector<TranscriptionState>{TranscriptionState::convertingAudio});
  EXPECT_GT(facade->currentTimings().audioLoading, 0);

  // A prewarmed engine loads on the way.
  states.clear();
  const auto wav = folder.path() / "speech.wav";
  testing::writeWav(wav, testing::toneSamples(2));
  // The scripted variant decodes this tone to "hello world", and the run reports convertingAudio,
  // transcribing and finished in that order.
  const auto result = facade->transcribeSingle(wav);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->text(), "hello world");
  EXPECT_EQ(facade->modelState(), ModelState::loaded);
  EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                     TranscriptionState::transcribing,
                                                     TranscriptionState::finished}));
  // The result carries the same audio loading time that the facade reports as current.
  EXPECT_EQ(result->timings().audioLoading, facade->currentTimings().audioLoading);

  // A failure after loading still ends with finished.
  states.clear();
  // Clearing the tokenizer also clears it from the text decoder. The models stay loaded, so the
  // next run fails after loading with the tokenizer message.
  facade->setTokenizer(nullptr);
  EXPECT_EQ(facade->textDecoder()->tokenizer(), nullptr);
  const auto parent = facade->progress();
  EXPECT_EQ(errorMessage([&] { facade->transcribe(wav); }), "Tokenizer is unavailable");
  EXPECT_EQ(states.back(), TranscriptionState::finished);
  // Three states are reported, with finished last, even though the run threw.
  EXPECT_EQ(states.size(), 3u);
  // This failed run keeps the same progress object, and that object's total unit count is zero.
  EXPECT_EQ(facade->progress(), parent);
  EXPECT_EQ(parent->totalUnitCount(), 0);
}

TEST_F(DaziviziFacadeTest, AStateCallbackFailingOnTopOfAFailedRunIsLoggedNotFatal) {
  DaziviziConfig config = localConfig();
  const auto facade = Dazivizi::create(config);
  const auto wav = folder.path() / "speech.wav";
  testing::writeWav(wav, testing::toneSamples(2));
  // Throws only when finished is reported, so the run has already succeeded or failed by then.
  facade->setTranscriptionStateCallback([](TranscriptionState state) {
    if (state == TranscriptionState::finished) throw std::runtime_error("the view is gone");
  });
  facade->setTokenizer(nullptr);
  {
    // Captures error-level engine logs. With the run already failing, the callback's exception is
    // written to the log, and the tokenizer error is the one the caller receives.
    testing::EngineLogCapture log(Logging::LogLevel::error);
    EXPECT_EQ(errorMessage([&] { facade->transcribe(wav); }), "Tokenizer is unavailable");
    EXPECT_TRUE(log.contains("The transcription state callback failed: the view is gone"));
  }
  // After a run that succeeded (it loads again, tokenizer and all), the callback's own failure
  // is the caller's to see.
  facade->setModelState(ModelState::unloaded);
  EXPECT_THROW(facade->transcribe(wav), std::runtime_error);
}

TEST_F(DaziviziFacadeTest, AnAlreadyCancelledRunFailsAndLeavesAFreshProgress) {
  const auto facade = Dazivizi::create(localConfig());
  const auto parent = facade->progress();
  std::stop_source stop;
  // The stop is requested before the call, so the token is already stopped when transcription
  // begins.
  stop.request_stop();
  std::vector<TranscriptionState> states;
  facade->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
  // The array overload takes the stop token as its last argument, and an already requested stop
  // ends the run with platform::CancellationError.
  EXPECT_THROW(facade->transcribe(testing::toneSamples(2), std::nullopt, {}, {}, stop.get_token()),
               platform::CancellationError);
  // Unlike the failed file run above, a cancelled run replaces the progress object, so the old
  // pointer no longer matches.
  EXPECT_NE(facade->progress(), parent);
  EXPECT_TRUE(states.empty());  // the array form reports no states
}

TEST_F(DaziviziFacadeTest, ClearingTheStateAndDestructionCloseTheMicrophone) {
  // A fake audio system with one listed input and a 16 kHz mono deinterleaved float format for it,
  // so live recording can start without hardware.
  auto system = std::make_shared<platform::testing::FakeAudioInputSystem>();
  system->listing = std::vector<platform::AudioInputDevice>{{1, "Built-in", 1, false, true}};
  system->formats = {{1, platform::AudioFormat::deinterleavedFloat(16000, 1)}};
  // The test and the facade share this processor, so the test can check capture after the facade
  // clears its state or is released.
  const auto processor = std::make_shared<AudioProcessor>(system);
  DaziviziConfig config = localConfig();
  config.load = false;
  config.audioProcessor = processor;
  auto facade = Dazivizi::create(config);

  processor->startRecordingLive();
  const auto first = system->lastEngine();
  // The timings are set to a nonzero value first, so the later check shows that clearState resets
  // them to zero.
  auto timings = facade->currentTimings();
  timings.audioLoading = 3;
  facade->setCurrentTimings(timings);
  // clearState stops live capture and moves the fake engine to stopped, besides resetting the
  // timings.
  facade->clearState();
  EXPECT_FALSE(processor->isCapturing());
  EXPECT_EQ(first->currentState(), platform::testing::FakeAudioInputSystem::State::stopped);
  EXPECT_EQ(facade->currentTimings().audioLoading, 0);

  // A second recording gets a new fake engine; releasing the facade stops this one too.
  processor->startRecordingLive();
  const auto second = system->lastEngine();
  facade.reset();
  EXPECT_FALSE(processor->isCapturing());
  EXPECT_EQ(second->currentState(), platform::testing::FakeAudioInputSystem::State::stopped);
}

}  // namespace
}  // namespace dazivizi
