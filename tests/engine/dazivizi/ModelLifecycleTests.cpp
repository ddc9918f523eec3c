/*
 * Checks the model variant list and its descriptions, the compute unit chosen for each stage by
 * default, and the load lifecycle of a model holder. ComputeEnvironment is passed to the options
 * explicitly, so each case fixes whether the system is a simulator and whether it is of generation
 * 14 or later, independent of the host. The lifecycle test writes a scripted encoder model into a
 * temporary folder and loads it through an empty WhisperMLModel subclass.
 */
#include <gtest/gtest.h>

#include <array>

#include "engine/dazivizi/core/ModelComputeOptions.h"
#include "engine/dazivizi/core/ModelVariant.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using namespace dazivizi;
using deriviz::ModelState;
using platform::ml::ComputeUnits;
using namespace platform::ml::testing;

// Variants run from smallest to largest, and a variant is multilingual exactly when its
// description lacks the .en suffix.
TEST(ModelVariant, DescriptionsAndLanguages) {
  ASSERT_EQ(allModelVariants.size(), 11u);
  EXPECT_EQ(allModelVariants.front(), ModelVariant::tiny);
  EXPECT_EQ(allModelVariants.back(), ModelVariant::largev3);
  const char* descriptions[] = {"tiny",   "tiny.en",   "base",  "base.en",  "small",   "small.en",
                                "medium", "medium.en", "large", "large-v2", "large-v3"};
  for (std::size_t i = 0; i < allModelVariants.size(); ++i) {
    const auto variant = allModelVariants[i];
    EXPECT_EQ(description(variant), descriptions[i]);
    EXPECT_EQ(isMultilingual(variant), !description(variant).ends_with(".en")) << descriptions[i];
  }
}

// Columns are mel, audio encoder, text decoder and prefill. An absent encoder choice becomes
// cpuAndNeuralEngine on generation 14 or later and cpuAndGPU on older systems, while a given one
// is kept. On a simulator every stage gets cpuOnly whatever was asked, and the default constructor
// equals the defaults row on a current system.
TEST(ModelComputeOptions, DefaultsPerModelAndSystem) {
  struct Case {
    const char* name;
    ModelComputeOptions options;
    std::array<ComputeUnits, 4> expected;
  };
  const ComputeEnvironment current{.isRunningOnSimulator = false,
                                   .isSystemGeneration14OrLater = true};
  const ComputeEnvironment older{.isRunningOnSimulator = false,
                                 .isSystemGeneration14OrLater = false};
  const ComputeEnvironment simulator{.isRunningOnSimulator = true,
                                     .isSystemGeneration14OrLater = true};
  using enum ComputeUnits;
  const Case cases[] = {
      {"defaults",
       ModelComputeOptions(cpuAndGPU, std::nullopt, cpuAndNeuralEngine, cpuOnly, current),
       {cpuAndGPU, cpuAndNeuralEngine, cpuAndNeuralEngine, cpuOnly}},
      {"older system",
       ModelComputeOptions(cpuAndGPU, std::nullopt, cpuAndNeuralEngine, cpuOnly, older),
       {cpuAndGPU, cpuAndGPU, cpuAndNeuralEngine, cpuOnly}},
      {"encoder given",
       ModelComputeOptions(cpuAndGPU, cpuOnly, cpuAndNeuralEngine, cpuOnly, current),
       {cpuAndGPU, cpuOnly, cpuAndNeuralEngine, cpuOnly}},
      {"simulator",
       ModelComputeOptions(all, std::nullopt, all, all, simulator),
       {cpuOnly, cpuOnly, cpuOnly, cpuOnly}},
  };
  for (const auto& [name, options, expected] : cases) {
    const std::array<ComputeUnits, 4> actual{options.melCompute, options.audioEncoderCompute,
                                             options.textDecoderCompute, options.prefillCompute};
    EXPECT_EQ(actual, expected) << name;
  }
  EXPECT_EQ(ModelComputeOptions(),
            ModelComputeOptions(cpuAndGPU, std::nullopt, cpuAndNeuralEngine, cpuOnly, current));
}

namespace {

// Empty, so the holder's own loading code is what runs.
class Stage : public WhisperMLModel {};

}  // namespace

TEST(WhisperMLModel, LoadsKeepsPrewarmsAndUnloads) {
  TemporaryModelFolder folder;
  // A manifest with no inputs and one float16 output of shape [1, 4], whose scripted output is
  // filled with 0.
  auto document =
      manifest("scripted", nlohmann::json::array(),
               nlohmann::json::array({arrayFeature("encoder_output_embeds", "float16", {1, 4})}));
  document["scripted"] = {{"outputs", {{"encoder_output_embeds", {{"fill", 0}}}}}};
  const auto url = folder.writeModel("AudioEncoder", document);

  Stage stage;
  EXPECT_EQ(stage.modelState(), ModelState::unloaded);
  // With prewarm mode the state is still unloaded after the call.
  stage.loadModel(url, ComputeUnits::cpuOnly, /*prewarmMode=*/true);
  EXPECT_EQ(stage.modelState(), ModelState::unloaded);

  stage.loadModel(url, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(stage.modelState(), ModelState::loaded);
  const auto loaded = stage.model();
  // The loaded model keeps the compute units passed to this load, not those of the prewarm.
  EXPECT_EQ(loaded->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);

  // A failed load leaves the loaded model in place; the runtime's error reaches the caller.
  EXPECT_THROW(stage.loadModel(folder.path() / "Missing.mlmodelc", ComputeUnits::cpuOnly),
               platform::ml::ModelError);
  EXPECT_EQ(stage.model(), loaded);

  // Unloading returns the holder to the unloaded state it started in.
  stage.unloadModel();
  EXPECT_EQ(stage.modelState(), ModelState::unloaded);
}
