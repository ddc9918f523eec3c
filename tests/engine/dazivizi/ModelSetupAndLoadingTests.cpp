/*
 * Tests the model lifecycle against a local fixture hub that serves a variant repository and a
 * tokenizer repository. Setup resolves the variant, downloads its folder under the local path and
 * leaves the lifecycle in the unloaded state. Prewarming and loading then drive the fake stages
 * through the lifecycle's states. Later engines reuse the local files instead of fetching them
 * again. Further cases cover offline loading, the variant search and its failure messages,
 * explicit folders, the fallback support config, loading failures, timing totals and stages that
 * are not backed by a model. The hub's request log gives fetch counts, and CapturedLog gives the
 * log lines each case checks.
 */
#include <gtest/gtest.h>

#include "ModelManagementFixtures.h"
#include "engine/dazivizi/core/ModelLifecycle.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tools/fixture-hub/FixtureHub.h"

using namespace dazivizi;
using namespace dazivizi::testing;
using deriviz::ModelState;
using platform::testing::TemporaryFolder;
using quorvane::tools::FixtureHub;
namespace fs = std::filesystem;

namespace {

// A repository of converted variant folders: the default repository makes its variants from
// the public checkpoints instead.
constexpr const char* kRepo = "fixture/dazivizi-variants";

// A hub serving the model repository (one base variant) and the base tokenizer repository.
class ModelSetupTest : public ::testing::Test {
 protected:
  // One base variant is written under the variant repository and a tokenizer under its own
  // repository path, both inside served_, which the hub serves.
  void SetUp() override {
    writeVariantFolder(served_ / kRepo / "openai_whisper-base");
    writeTokenizerFolder(served_ / "openai/whisper-base");
    hub_.start();
  }

  // Setting the tokenizer folder to local_ makes tokenizer downloads land under local_/models,
  // where later assertions look for them.
  std::shared_ptr<ModelLifecycle> lifecycle(std::shared_ptr<FakeStages> stages,
                                            ModelLifecycle::Clock clock = {}) {
    auto made = std::make_shared<ModelLifecycle>(std::move(stages), std::move(clock));
    made->setTokenizerFolder(local_.path());
    return made;
  }
  // Defaults to the base variant and uses local_ as the download base, the variant repository,
  // "config.json" as the support file and the fixture hub's endpoint.
  void setup(ModelLifecycle& models, std::optional<std::string> variant = "openai_whisper-base") {
    models.setupModels(variant, local_.path(), std::string(kRepo), std::nullopt, std::nullopt, true,
                       "config.json", hub_.endpoint());
  }
  // Resolve requests of one repository since the start.
  std::size_t fetchesOf(const std::string& repo) const {
    std::size_t count = 0;
    for (const auto& request : hub_.requests()) {
      // Only paths of the form "/<repo>/resolve/..." count, so requests for other repositories are
      // not included.
      if (request.path.starts_with("/" + repo + "/resolve/")) ++count;
    }
    return count;
  }
  // The folder setup is expected to produce: local_/models/<repo>/<variant>.
  fs::path variantFolder() const { return local_ / "models" / kRepo / "openai_whisper-base"; }

  TemporaryFolder served_;
  TemporaryFolder local_;
  // Declared after served_, and members are built in declaration order, so served_ already exists
  // when the hub is given its path.
  FixtureHub hub_{served_.path()};
};

// Requires action to throw VuvezurOrovo with the modelsUnavailable case and a message starting
// with prefix; no throw records a failure, and other exception types propagate out of the test.
void expectModelsUnavailable(const std::function<void()>& action, const std::string& prefix) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const VuvezurOrovo& error) {
    EXPECT_EQ(error.errorCase(), VuvezurOrovo::Case::modelsUnavailable);
    EXPECT_TRUE(error.message().starts_with(prefix)) << error.message();
  }
}

}  // namespace

TEST_F(ModelSetupTest, SetupPrewarmAndLoadFromTheHub) {
  auto stages = std::make_shared<FakeStages>();
  auto models = lifecycle(stages);
  std::vector<std::pair<std::optional<ModelState>, ModelState>> states;
  // Records every (old, new) pair so the whole transition sequence can be compared below.
  models->setModelStateCallback(
      [&](std::optional<ModelState> old, ModelState now) { states.emplace_back(old, now); });

  setup(*models);
  EXPECT_EQ(models->modelFolder(), variantFolder());
  EXPECT_TRUE(fs::exists(variantFolder() / "TextDecoder.mlmodelc/model.json"));
  EXPECT_EQ(models->modelState(), ModelState::unloaded);

  // After prewarming, the decoder holds no model and no tokenizer is loaded; only loadModels
  // provides them.
  models->prewarmModels();
  EXPECT_EQ(stages->textDecoder->model(), nullptr);
  EXPECT_FALSE(stages->tokenizer.has_value());
  models->loadModels();

  using enum ModelState;
  // Exactly four transitions are expected; setup itself reports none, so the list begins at
  // unloaded to prewarming.
  EXPECT_EQ(states,
            (std::vector<std::pair<std::optional<ModelState>, ModelState>>{{unloaded, prewarming},
                                                                           {prewarming, prewarmed},
                                                                           {prewarmed, loading},
                                                                           {loading, loaded}}));
  EXPECT_NE(stages->featureExtractor->model(), nullptr);
  EXPECT_NE(stages->audioEncoder->model(), nullptr);
  EXPECT_NE(stages->prefill->model(), nullptr);
  EXPECT_EQ(models->modelVariant(), ModelVariant::base);
  EXPECT_EQ(stages->multilingual, true);
  ASSERT_TRUE(stages->tokenizer.has_value());
  EXPECT_EQ(stages->tokenizer->folder, local_ / "models/openai/whisper-base");
  // The first load resolves two files from the tokenizer repository.
  EXPECT_EQ(fetchesOf("openai/whisper-base"), 2u);

  // A second engine finds the tokenizer locally and fetches no model file again.
  const auto modelFetches = fetchesOf(kRepo);
  auto again = std::make_shared<FakeStages>();
  auto second = lifecycle(again);
  CapturedLog log;
  setup(*second);
  second->loadModels();
  // Both counts are unchanged, so the second engine's setup and load used only local files.
  EXPECT_EQ(fetchesOf(kRepo), modelFetches);
  EXPECT_EQ(fetchesOf("openai/whisper-base"), 2u);
  EXPECT_TRUE(
      log.contains("Loading tokenizer from " + (local_ / "models/openai/whisper-base").string()));
  EXPECT_EQ(log.startingWith("Loaded models for whisper size: base in ").size(), 1u);
}

TEST_F(ModelSetupTest, OfflineACompleteFolderLoadsAndAnIncompleteOneIsNotFound) {
  {
    auto stages = std::make_shared<FakeStages>();
    auto first = lifecycle(stages);
    setup(*first);
    first->loadModels();
  }
  hub_.stop();

  auto stages = std::make_shared<FakeStages>();
  auto offline = lifecycle(stages);
  // With the hub down, setup and load still succeed from the complete local folder.
  setup(*offline);
  offline->loadModels();
  EXPECT_EQ(offline->modelState(), ModelState::loaded);
  EXPECT_TRUE(stages->tokenizer.has_value());

  // Removing one model folder leaves the local variant incomplete, and with no hub to fill the
  // gap, setup reports modelsUnavailable.
  fs::remove_all(variantFolder() / "AudioEncoder.mlmodelc");
  expectModelsUnavailable([&] { setup(*lifecycle(std::make_shared<FakeStages>())); },
                          "Model not found. Please check the model or repo name and try again.\n"
                          "Error: ");
}

TEST_F(ModelSetupTest, TheVariantSearchAndItsFailures) {
  // Two folders end in the variant's name; the second search takes the one named exactly.
  writeVariantFolder(served_ / kRepo / "distil-openai_whisper-base");
  // A variant without the family prefix: the second search asks for "openai" in the name.
  writeFile(served_ / kRepo / "openai_whisper-tiny/x.bin", "x");
  // This folder lacks "openai" in its name, so the second search, which adds that word, rules it
  // out and "whisper-tiny" resolves to the openai_whisper-tiny folder.
  writeFile(served_ / kRepo / "other_whisper-tiny/x.bin", "y");
  CapturedLog log;
  // The static download returns the local variant folder without needing a lifecycle instance.
  EXPECT_EQ(ModelLifecycle::download("openai_whisper-base", local_.path(), false, kRepo,
                                     std::nullopt, hub_.endpoint()),
            variantFolder());
  EXPECT_TRUE(log.contains("Multiple models found matching \"*openai_whisper-base/*\""));
  EXPECT_TRUE(log.contains("Searching for models matching \"openai_whisper-base/*\" in " +
                           std::string(kRepo)));
  // Only the chosen folder is downloaded; the other candidate found by the first search is not.
  EXPECT_FALSE(fs::exists(local_ / "models" / kRepo / "distil-openai_whisper-base"));

  std::vector<platform::hub::HubProgress> progress;
  EXPECT_EQ(ModelLifecycle::download("whisper-tiny", local_.path(), false, kRepo, std::nullopt,
                                     hub_.endpoint(),
                                     [&](const auto& report) { progress.push_back(report); }),
            local_ / "models" / kRepo / "openai_whisper-tiny");
  ASSERT_FALSE(progress.empty());
  // The final progress report is at 100 percent.
  EXPECT_DOUBLE_EQ(progress.back().fractionCompleted(), 1.0);

  auto models = lifecycle(std::make_shared<FakeStages>());
  expectModelsUnavailable(
      [&] { setup(*models, "nothing"); },
      "Model not found. Please check the model or repo name and try again.\n"
      "Error: modelsUnavailable(\"No models found matching \\\"*openai*nothing/*\\\" in " +
          std::string(kRepo) + "\")");
}

TEST_F(ModelSetupTest, AGivenFolderIsUsedAndNoHubIsAsked) {
  auto models = lifecycle(std::make_shared<FakeStages>());
  // A given folder is taken as it is, without checking that it exists or asking the hub for
  // anything.
  models->setupModels("openai_whisper-base", local_.path(), std::string(kRepo), std::nullopt,
                      "/some/folder", true, "config.json", hub_.endpoint());
  EXPECT_EQ(models->modelFolder(), fs::path("/some/folder"));
  EXPECT_TRUE(hub_.requests().empty());
  // A later setup given no folder, no variant and the false flag keeps the folder set earlier.
  models->setupModels(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(models->modelFolder(), fs::path("/some/folder"));
}

TEST_F(ModelSetupTest, WithoutANameTheRecommendedModelOfTheSupportFileIsDownloaded) {
  // With no variant named and a support file whose device list is empty, setup still lands on the
  // base variant folder.
  writeFile(served_ / kRepo / "config.json",
            R"({"name":"rizezariru/dazivizi-coreml","version":"1","device_support":[]})");
  auto models = lifecycle(std::make_shared<FakeStages>());
  setup(*models, std::nullopt);
  EXPECT_EQ(models->modelFolder(), variantFolder());

  // Patterns overlapping on a name give it once. (A name outside the built-in table's keeps its
  // Linux row out, which this machine would match.)
  writeFile(served_ / kRepo / "config.json",
            R"({"name":"q","version":"1","device_support":[{"identifiers":[""],)"
            R"("models":{"default":"openai_whisper-base","supported":)"
            R"(["openai_whisper-base","openai_whisper-tiny","x_whisper-base"]}}]})");
  // Both patterns match openai_whisper-base, yet it appears only once; the expected order must
  // match exactly.
  EXPECT_EQ(
      ModelLifecycle::fetchAvailableModels(kRepo, {"*base", "openai*"}, local_.path(), std::nullopt,
                                           "config.json", hub_.endpoint()),
      (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-base", "x_whisper-base"}));
}

TEST_F(ModelSetupTest, TheSupportFileFallsBackToTheBuiltInTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logLine;
  };
  // Each case breaks the support file a different way, and each must still yield the built-in
  // fallback table and log its reason. The cases share fixture state and run in order, so stopping
  // the hub comes last, after the other cases have reached it.
  const Case cases[] = {
      {"no file", [] {},
       "No config files found matching \"config.json\" in fixture/dazivizi-variants, using "
       "fallback"},
      {"unreadable", [&] { writeFile(served_ / kRepo / "config.json", "{\"name\": 1}"); },
       "Fetch model support config failed with error: "},
      {"no hub", [&] { hub_.stop(); }, "Fetch model support config failed with error: "},
  };
  for (const auto& testCase : cases) {
    testCase.arrange();
    CapturedLog log;
    const auto config = ModelLifecycle::fetchModelSupportConfig(kRepo, local_.path(), std::nullopt,
                                                                "config.json", hub_.endpoint());
    EXPECT_EQ(config.repoName, "dazivizi-coreml-fallback") << testCase.name;
    // A fresh CapturedLog each iteration means each case must log its reason exactly once.
    EXPECT_EQ(log.startingWith(testCase.logLine).size(), 1u) << testCase.name;
  }
}

TEST(ModelLoading, FailuresAndWhatEachRunLeaves) {
  TemporaryFolder folder;
  auto stages = std::make_shared<FakeStages>();
  double clock = 0;
  // Each reading of this clock is one second later than the last, so every measured time is a
  // whole count of readings.
  ModelLifecycle models(stages, [&] { return clock += 1.0; });

  // The failed load still leaves the state at loading, and the failed prewarm leaves it at
  // prewarming.
  expectModelsUnavailable([&] { models.loadModels(); }, "Model folder is not set.");
  EXPECT_EQ(models.modelState(), ModelState::loading);
  expectModelsUnavailable([&] { models.prewarmModels(); }, "Model folder is not set.");
  EXPECT_EQ(models.modelState(), ModelState::prewarming);

  // The mel-spectrogram is checked first; nothing is loaded.
  writeVariantFolder(folder.path(), 51864, 384, /*withPrefill=*/false);
  // Both the mel-spectrogram and the audio encoder folders are removed, yet the error names only
  // the mel-spectrogram, showing it is checked first; the decoder then stays without a model.
  fs::remove_all(folder / "MelSpectrogram.mlmodelc");
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  models.setModelFolder(folder.path());
  expectModelsUnavailable(
      [&] { models.loadModels(); },
      "Model file not found at " + (folder / "MelSpectrogram.mlmodelc").string());
  EXPECT_EQ(stages->textDecoder->model(), nullptr);

  try {
    // With no successful load behind it, this call throws with exactly "Tokenizer is unavailable".
    models.loadTokenizerIfNeeded();
    ADD_FAILURE() << "no error";
  } catch (const VuvezurOrovo& error) {
    EXPECT_EQ(error.message(), "Tokenizer is unavailable");
  }

  // No prefill model: the others load, the decoder's prefill stays as it was.
  writeVariantFolder(folder.path(), 51864, 384, /*withPrefill=*/false);
  writeTokenizerFolder(folder.path());
  models.prewarmModels();
  // After prewarming, the prewarm and specialization times are set, while the decoder load time
  // and the total model loading time are still 0.
  const auto prewarmed = models.currentTimings();
  EXPECT_GT(prewarmed.prewarmLoadTime, 0);
  EXPECT_GT(prewarmed.decoderSpecializationTime, 0);
  EXPECT_EQ(prewarmed.decoderLoadTime, 0);
  EXPECT_EQ(prewarmed.modelLoading, 0);
  models.loadModels();
  EXPECT_EQ(stages->prefill, nullptr);
  // The variant and the multilingual flag are derived from the files of this folder.
  EXPECT_EQ(models.modelVariant(), ModelVariant::tinyEn);
  EXPECT_EQ(stages->multilingual, false);
  EXPECT_EQ(stages->tokenizer->folder, folder.path());
  const auto loaded = models.currentTimings();
  EXPECT_GT(loaded.tokenizerLoadTime, 0);
  // Load and prewarm times add up; each reading of the test clock is one second later.
  EXPECT_GT(loaded.modelLoading, prewarmed.prewarmLoadTime);
  // The total loading time exceeds the prewarm time by exactly seven clock readings.
  EXPECT_DOUBLE_EQ(loaded.modelLoading - prewarmed.prewarmLoadTime, 7.0);

  // A second load keeps the tokenizer and what was derived from it.
  models.setModelVariant(ModelVariant::largev3);
  CapturedLog log;
  models.loadModels();
  EXPECT_TRUE(log.contains("Tokenizer already exists on Dazivizi, skipping load"));
  EXPECT_EQ(models.modelVariant(), ModelVariant::largev3);
  EXPECT_EQ(models.modelState(), ModelState::loaded);

  // Unloading drops the stage models but keeps the tokenizer.
  models.unloadModels();
  EXPECT_EQ(models.modelState(), ModelState::unloaded);
  EXPECT_EQ(stages->textDecoder->model(), nullptr);
  EXPECT_TRUE(stages->tokenizer.has_value());
  EXPECT_TRUE(log.contains("Unloaded all models"));

  // clearState calls stopRecording on the stages once and resets the timings; inputAudioSeconds
  // comes back as 0.001, not 0.
  models.clearState();
  EXPECT_EQ(stages->stopRecordingCalls, 1);
  EXPECT_EQ(models.currentTimings().modelLoading, 0);
  EXPECT_EQ(models.currentTimings().inputAudioSeconds, 0.001);
}

TEST(ModelLoading, StagesThatAreNotModelBackedArePassedOver) {
  TemporaryFolder folder;
  writeVariantFolder(folder.path());
  auto stages = std::make_shared<FakeStages>();
  // With modelBacked false, prewarming and unloading still move through the states, even though no
  // stage model is touched.
  stages->modelBacked = false;
  ModelLifecycle models(stages);
  models.setModelFolder(folder.path());
  models.prewarmModels();
  EXPECT_EQ(models.modelState(), ModelState::prewarmed);
  models.unloadModels();
  EXPECT_EQ(models.modelState(), ModelState::unloaded);
  // A load needs the decoder's size for the tokenizer.
  EXPECT_THROW(models.loadModels(), VuvezurOrovo);
}
