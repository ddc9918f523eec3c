/*
 * These are the tests for LiveDaziviziDriver. They first check its static helpers that build
 * decoding options and the load configuration. They then run end to end through
 * DaziviziTranscriber, using a scripted model variant written into a temporary data folder and a
 * local FixtureHub serving another temporary folder. Those road tests check the transcribed text,
 * the storage folder's mode, offline reuse of the converted variant, errors before and after a
 * load, and that a stop during a download ends the load quickly with no partial files left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "modules/transcriber/DaziviziTranscriber.h"
#include "modules/transcriber/LiveDaziviziDriver.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tools/fixture-hub/FixtureHub.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;

TEST(LiveDaziviziDriverOptions, PromptTokensOnlyForAPromptOfAtMost512Bytes) {
  // encoded says whether the tokenizer callback must be called for this prompt.
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    bool encoded;
  };
  std::string threeByteCharacters;
  for (int i = 0; i < 200; ++i) threeByteCharacters += "\xE2\x82\xAC";  // 600 bytes
  // The limit counts bytes, not characters: 512 bytes are encoded and 513 are not, and 200
  // three-byte characters make 600 bytes and are skipped. An empty prompt is skipped, and an
  // untrimmed one is passed as is.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", std::string(), false},
      {"512 bytes", std::string(512, 'a'), true},
      {"513 bytes", std::string(513, 'a'), false},
      {"200 characters of 3 bytes", threeByteCharacters, false},
      {"untrimmed", std::string("  Quorvane "), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> encodedText;
    const auto options =
        LiveDaziviziDriver::decodingOptions("en", c.prompt, [&](const std::string& text) {
          encodedText = text;
          return std::vector<std::int64_t>{7, 8};
        });
    EXPECT_EQ(encodedText.has_value(), c.encoded);
    if (c.encoded) {
      EXPECT_EQ(encodedText, c.prompt);
      EXPECT_EQ(options.promptTokens, (std::vector<std::int64_t>{7, 8}));
    } else {
      EXPECT_FALSE(options.promptTokens.has_value());
    }
  }
}

TEST(LiveDaziviziDriverOptions, AGivenLanguageIsKeptAndNoneAsksForDetection) {
  // The encoder is never called here because no prompt is given.
  const auto none = [](const std::string&) { return std::vector<std::int64_t>{}; };
  const auto spanish = LiveDaziviziDriver::decodingOptions("es", std::nullopt, none);
  EXPECT_EQ(spanish.language, "es");
  EXPECT_FALSE(spanish.detectLanguage);
  const auto automatic = LiveDaziviziDriver::decodingOptions(std::nullopt, std::nullopt, none);
  EXPECT_FALSE(automatic.language.has_value());
  EXPECT_TRUE(automatic.detectLanguage);
  // Everything else stays at the defaults.
  EXPECT_TRUE(automatic.usePrefillPrompt);
  EXPECT_FALSE(automatic.chunkingStrategy.has_value());
  EXPECT_TRUE(automatic.clipTimestamps.empty());
  EXPECT_FALSE(automatic.verbose);
}

TEST(LiveDaziviziDriverOptions, TheLoadConfigurationAsksForTheNamedModelSilently) {
  // The endpoint given to the constructor becomes modelEndpoint, while a default-constructed
  // driver leaves it absent.
  const auto config = LiveDaziviziDriver("http://127.0.0.1:9").configuration("m", "/data");
  EXPECT_EQ(config.model, "m");
  EXPECT_EQ(config.downloadBase, fs::path("/data"));
  EXPECT_EQ(config.modelRepo, "rizezariru/dazivizi-coreml");
  EXPECT_EQ(config.modelEndpoint, "http://127.0.0.1:9");
  EXPECT_FALSE(config.verbose);
  // Logging is limited to errors and verbose is off.
  EXPECT_EQ(config.logLevel, dazivizi::Logging::LogLevel::error);
  EXPECT_EQ(config.prewarm, true);
  EXPECT_EQ(config.load, true);
  EXPECT_TRUE(config.download);
  EXPECT_FALSE(config.modelFolder.has_value());
  EXPECT_FALSE(config.tokenizerFolder.has_value());
  EXPECT_EQ(LiveDaziviziDriver().configuration("m", "/data").modelEndpoint, std::nullopt);
}

// The whole road: a WAV file through the transcriber, the live driver, the facade, the task and
// the scripted decoder, with the default model already converted in the data folder and a local
// hub that serves nothing.
class LiveRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is written under storage/models before the hub starts, so the variant is
    // found locally.
    dazivizi::testing::writeScriptedHubRepository(storage() / "models");
    hub.start();
    // The recording is a WAV file of generated tone samples.
    dazivizi::testing::writeWav(audio(), dazivizi::testing::toneSamples(3));
  }

  fs::path storage() const { return data.path() / "Quorvane"; }
  fs::path audio() const { return data.path() / "recording.wav"; }

  std::shared_ptr<DaziviziTranscriber> transcriber(std::shared_ptr<DaziviziDriver> driver) {
    return DaziviziTranscriber::create(environment, std::move(driver),
                                       dazivizi::testing::kScriptedVariantName, storage());
  }

  template <class T>
  platform::TaskOutcome<T> await(platform::Task<T> task) {
    std::optional<platform::TaskOutcome<T>> outcome;
    platform::spawn<T>(environment, std::move(task), [&outcome](platform::TaskOutcome<T> result) {
      outcome = std::move(result);
    });
    do {
      executor->runUntilIdle();
    } while (worker->runAll() > 0);
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  // served is declared before hub, so the folder exists when the hub is built over it; members are
  // destroyed in reverse order.
  TemporaryFolder served;
  TemporaryFolder data;
  quorvane::tools::FixtureHub hub{served.path()};
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::ManualWorkerQueue> worker =
      std::make_shared<platform::ManualWorkerQueue>();
  platform::TaskEnvironment environment{executor, worker};
};

TEST_F(LiveRoadTest, AWavFileBecomesHelloWorldFromTheConvertedModelOnlineAndOffline) {
  auto online = transcriber(makeLiveDaziviziDriver(hub.endpoint()));
  auto text = await(online->transcribe(audio(), std::nullopt, std::nullopt));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "hello world");
  EXPECT_EQ(online->state(), TranscriberState::ready());

  // storage is created with owner-only access, so its mode bits read 0700.
  struct stat info {};
  ASSERT_EQ(::stat(storage().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(storage() / "models" / dazivizi::testing::kScriptedVariantRepo /
                         dazivizi::testing::kScriptedVariantName / "tokenizer.json"));

  // The hub is gone; the converted variant serves a new engine.
  hub.stop();
  auto offline = transcriber(makeLiveDaziviziDriver(hub.endpoint()));
  // This call also passes a language and a prompt, to exercise the decoding options.
  auto again = await(offline->transcribe(audio(), "en", std::string("Quorvane")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "hello world");
}

TEST_F(LiveRoadTest, TranscriptionNeedsALoadAndAFailedLoadKeepsTheEngineBefore) {
  // The driver is used directly here, with no transcriber in between.
  LiveDaziviziDriver driver(hub.endpoint());
  try {
    // Before any load, a transcription throws transcriptionFailed rather than an engine error.
    driver.transcribe(audio(), std::nullopt, std::nullopt, {});
    ADD_FAILURE() << "no error";
  } catch (const TranscriberError& error) {
    EXPECT_EQ(error, TranscriberError::transcriptionFailed("pipeline not loaded"));
  }

  driver.loadModel(dazivizi::testing::kScriptedVariantName, storage(), {});
  // A failed load of an unknown name leaves the earlier loaded pipeline in use, as the next line
  // proves.
  EXPECT_THROW(driver.loadModel("openai_whisper-nowhere", storage(), {}), dazivizi::VuvezurOrovo);
  EXPECT_EQ(driver.transcribe(audio(), std::nullopt, std::nullopt, {}), "hello world");

  // A file that cannot be read fails with the engine's error, unchanged.
  EXPECT_THROW(driver.transcribe(data.path() / "missing.wav", "en", std::nullopt, {}),
               dazivizi::VuvezurOrovo);
  // A stop already asked for ends the transcription with the cancellation.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(driver.transcribe(audio(), "en", std::nullopt, stop.get_token()),
               platform::CancellationError);
}

TEST_F(LiveRoadTest, AStopDuringTheDownloadEndsTheLoadAtOnceAndLeavesNothingBehind) {
  // Not the variant the fixture has converted already.
  const fs::path checkpoint = served.path() / "openai/whisper-tiny";
  fs::create_directories(checkpoint);
  for (const char* name : {"config.json", "tokenizer.json"})
    std::ofstream(checkpoint / name) << "{}";
  // The weights file is 2 << 20 = 2,097,152 bytes, so the download is still running when the stop
  // arrives.
  std::ofstream(checkpoint / "model.safetensors") << std::string(2 << 20, 'w');
  hub.setSwitches({.stallAfter = 1000});

  LiveDaziviziDriver driver(hub.endpoint());
  std::promise<void> arrived;
  auto downloading = arrived.get_future();
  // told ensures the promise is set only once, since a second set_value would throw.
  std::atomic<bool> told = false;
  driver.setLoadProgressHandler([&](const ModelLoadProgress& step) {
    if (step.phase == ModelLoadProgress::Phase::downloading && step.completedBytes > 0 &&
        !told.exchange(true))
      arrived.set_value();
  });
  std::stop_source stop;
  // The load runs on its own thread so this thread can ask it to stop.
  auto load = std::async(std::launch::async, [&] {
    driver.loadModel("openai_whisper-tiny", storage(), stop.get_token());
  });
  // Waits until the first downloaded bytes are reported.
  ASSERT_EQ(downloading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The load must end within one second after the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_THROW(load.get(), platform::CancellationError);
  // The target folder exists, but no temporary part or converting entries remain inside it.
  ASSERT_TRUE(fs::exists(storage() / "models/openai/whisper-tiny"));
  for (const auto& entry : fs::recursive_directory_iterator(storage() / "models/openai")) {
    const auto name = entry.path().filename().string();
    EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".converting-"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quorvane
