/*
 * Checks three things. ComputeUnits values print their case names and display names.
 * asyncPrediction returns a model's outputs or rethrows its ModelError. Each ModelState has a
 * description and is counted as busy only while a transition is in progress. Models are written
 * from JSON manifests into a temporary folder and then loaded.
 */
#include <gtest/gtest.h>

#include "engine/deriviz-core/MLModelExtensions.h"
#include "engine/deriviz-core/ModelState.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using deriviz::ModelState;
using platform::ml::ComputeUnits;
using namespace platform::ml::testing;

TEST(MLModelExtensions, ComputeUnitsPrintTheirNames) {
  struct Case {
    int rawValue;
    std::string_view description;
    std::string_view displayName;
  };
  // Raw value 7 is not a named case, so it prints as "unknown" and "Unknown".
  const Case cases[] = {
      {0, "cpuOnly", "CPU"},     {1, "cpuAndGPU", "GPU"},
      {2, "all", "All"},         {3, "cpuAndNeuralEngine", "Neural Engine"},
      {7, "unknown", "Unknown"},
  };
  for (const auto& [rawValue, description, displayName] : cases) {
    const auto units = static_cast<ComputeUnits>(rawValue);
    EXPECT_EQ(deriviz::description(units), description);
    EXPECT_EQ(deriviz::displayName(units), displayName);
  }
}

TEST(MLModelExtensions, PredictionAnswersTheOutputsOrThrowsTheModelsError) {
  TemporaryModelFolder folder;
  auto scripted = manifest("scripted", nlohmann::json::array(),
                           nlohmann::json::array({arrayFeature("logits", "float32", {1, 2})}));
  // The scripted model fills every element of its logits output with 0.25, so index 1 reads back
  // 0.25.
  scripted["scripted"] = {{"outputs", {{"logits", {{"fill", 0.25}}}}}};
  const auto model = platform::ml::Model::load(folder.writeModel("Good", scripted));
  const auto output = deriviz::asyncPrediction(*model, platform::ml::DictionaryFeatureProvider());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->featureValue("logits")->multiArrayValue()->doubleValue(1), 0.25);

  // A model whose manifest kind is "failing" makes asyncPrediction throw the model's ModelError
  // instead of returning null.
  const auto failing = platform::ml::Model::load(folder.writeModel(
      "Bad", manifest("failing", nlohmann::json::array(), nlohmann::json::array())));
  EXPECT_THROW(deriviz::asyncPrediction(*failing, platform::ml::DictionaryFeatureProvider()),
               platform::ml::ModelError);
}

TEST(ModelState, DescriptionsAndBusyStates) {
  struct Case {
    ModelState state;
    std::string_view description;
    bool busy;
  };
  // The in-progress states are busy and the finished ones are not. The prewarm states are shown as
  // "Specializing" and "Specialized".
  const Case cases[] = {
      {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
      {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
      {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
      {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
  };
  for (const auto& [state, description, busy] : cases) {
    EXPECT_EQ(deriviz::description(state), description);
    EXPECT_EQ(deriviz::isBusy(state), busy) << description;
  }
}
