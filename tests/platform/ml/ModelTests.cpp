/*
 * Exercises Model::load and prediction through manifests written to a TemporaryModelFolder. Most
 * tests start from decoderManifest, whose "scripted" section fixes the logits. Some register their
 * own ScriptedModel factory in a ModelKinds registry, so that a script computes outputs from the
 * input and passes that registry to Model::load. Load failures are checked by ModelError code and
 * message part: missing, foreign, malformed and oversized manifests, and memory exhaustion.
 * Prediction is checked against the manifest's description, for failing models and for concurrent
 * calls from four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ScriptedModel.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using namespace platform::ml;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;
using platform::ml::testing::TemporaryModelFolder;

namespace {

// A decoder-like model: token ids in, logits and optional alignment weights out.
nlohmann::json decoderManifest() {
  // The four logits values fill the {1, 1, 4} shape exactly. alignment_heads_weights is optional
  // and has no scripted values, so a prediction answers it only when a script supplies it.
  auto document = manifest(
      "scripted", nlohmann::json::array({arrayFeature("input_ids", "int32", {1})}),
      nlohmann::json::array(
          {arrayFeature("logits", "float16", {1, 1, 4}),
           arrayFeature("alignment_heads_weights", "float16", {1, 2}, /*optional=*/true)}));
  document["scripted"] = {{"outputs", {{"logits", {{"values", {0.5, -1, 2, 3}}}}}}};
  document["metadata"] = {{"author", "tests"}};
  return document;
}

DictionaryFeatureProvider tokenInput(std::int32_t token) {
  MultiArray ids({1}, DataType::int32);
  ids.setValue<std::int32_t>({0}, token);
  DictionaryFeatureProvider input;
  input.set("input_ids", FeatureValue(ids));
  return input;
}

// Returns the code of the ModelError that loading url throws, and copies its text into message
// when one is given. ADD_FAILURE records a failure without leaving the function, so a code is
// still returned when the load succeeds.
ModelError::Code loadFailure(const std::filesystem::path& url, std::string* message = nullptr) {
  try {
    Model::load(url);
  } catch (const ModelError& error) {
    if (message) *message = error.what();
    return error.code();
  }
  ADD_FAILURE() << "loaded " << url;
  return ModelError::Code::predictionFailed;
}

}  // namespace

TEST(Model, LoadsTheManifestsDescriptionAndRecordsTheComputeUnits) {
  TemporaryModelFolder folder;
  const auto url = folder.writeModel("TextDecoder", decoderManifest());
  // The compute units are read back from configuration() exactly as they were passed to load.
  const auto model = Model::load(url, {.computeUnits = ComputeUnits::cpuAndNeuralEngine});

  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model->kind(), "scripted");
  const auto& description = model->modelDescription();
  ASSERT_EQ(description.inputDescriptionsByName.size(), 1u);
  const auto& logits = description.outputDescriptionsByName.at("logits");
  EXPECT_EQ(logits.type, FeatureType::multiArray);
  EXPECT_EQ(logits.multiArrayConstraint, (MultiArrayConstraint{{1, 1, 4}, DataType::float16}));
  EXPECT_TRUE(description.outputDescriptionsByName.at("alignment_heads_weights").isOptional);
  EXPECT_EQ(description.metadata.at("author"), "tests");

  // The same folder named with a trailing separator is the same model.
  EXPECT_EQ(Model::load(url / "")->kind(), "scripted");
}

TEST(Model, ScriptedOutputsComeFromTheManifestFreshForEachPrediction) {
  TemporaryModelFolder folder;
  const auto model = Model::load(folder.writeModel("TextDecoder", decoderManifest()));

  const auto first = model->prediction(tokenInput(1));
  EXPECT_EQ(first->featureNames(), (std::set<std::string>{"logits"}));
  // This copy's logits are changed, yet the second prediction must still answer 0.5, so each
  // prediction builds its outputs from the manifest again.
  MultiArray logits = *first->featureValue("logits")->multiArrayValue();
  EXPECT_EQ(logits.doubleValues(), (std::vector<double>{0.5, -1, 2, 3}));
  logits.setDoubleValue(0, 9);

  const auto second = model->prediction(tokenInput(1));
  EXPECT_EQ(second->featureValue("logits")->multiArrayValue()->doubleValue(0), 0.5);
  // When nothing supplies the optional output, the prediction leaves it out rather than answering
  // it empty.
  EXPECT_FALSE(second->featureValue("alignment_heads_weights").has_value());
}

TEST(Model, ATestsScriptSuppliesOutputsFromTheInput) {
  TemporaryModelFolder folder;
  auto kinds = ModelKinds::standard();
  // The registry's scripted kind now runs this function, which answers only the alignment weights.
  // The manifest's scripted logits still come through, so the script's and the manifest's outputs
  // are combined.
  kinds.add("scripted", ScriptedModel::factory([](const FeatureProvider& input) {
              const auto token = input.featureValue("input_ids")->multiArrayValue()->doubleValue(0);
              MultiArray weights({1, 2}, DataType::float16);
              // Element 1 of the {1, 2} array receives the token, so token 7 is read back as 7.
              weights.setDoubleValue(1, token);
              FeatureMap outputs;
              outputs.emplace("alignment_heads_weights", FeatureValue(weights));
              return outputs;
            }));
  const auto model = Model::load(folder.writeModel("TextDecoder", decoderManifest()), {}, kinds);
  const auto output = model->prediction(tokenInput(7));
  EXPECT_EQ(output->featureValue("alignment_heads_weights")->multiArrayValue()->doubleValue(1), 7);
  EXPECT_EQ(output->featureValue("logits")->multiArrayValue()->doubleValue(3), 3);
}

TEST(Model, PredictionChecksInputsAndOutputsAgainstTheDescription) {
  TemporaryModelFolder folder;
  const auto url = folder.writeModel("TextDecoder", decoderManifest());
  struct Case {
    const char* name;
    FeatureMap scripted;
  };
  // Each case makes the script answer one bad map: an undeclared name, 5 logits instead of 4,
  // float32 instead of float16, or a double instead of an array. Each must fail with
  // featureMismatch.
  const auto array = [](std::vector<std::int64_t> shape, DataType type) {
    return FeatureValue(MultiArray(std::move(shape), type));
  };
  std::vector<Case> cases;
  cases.push_back({"undeclared output", {}});
  cases.back().scripted.emplace("extra", FeatureValue(std::int64_t{1}));
  cases.push_back({"wrong shape", {}});
  cases.back().scripted.emplace("logits", array({1, 1, 5}, DataType::float16));
  cases.push_back({"wrong element type", {}});
  cases.back().scripted.emplace("logits", array({1, 1, 4}, DataType::float32));
  cases.push_back({"wrong feature type", {}});
  cases.back().scripted.emplace("logits", FeatureValue(2.0));

  for (const auto& testCase : cases) {
    auto kinds = ModelKinds::standard();
    // The factory captures testCase by reference, and the model is loaded and used within the same
    // iteration, while testCase is alive.
    kinds.add("scripted",
              ScriptedModel::factory([&](const FeatureProvider&) { return testCase.scripted; }));
    const auto model = Model::load(url, {}, kinds);
    try {
      model->prediction(tokenInput(1));
      ADD_FAILURE() << testCase.name;
    } catch (const ModelError& error) {
      EXPECT_EQ(error.code(), ModelError::Code::featureMismatch) << testCase.name;
    }
  }

  const auto model = Model::load(url);
  // Inputs are checked as well: a provider with no input_ids, or input_ids of shape {2} where {1}
  // is declared, both throw.
  EXPECT_THROW(model->prediction(DictionaryFeatureProvider()), ModelError);
  DictionaryFeatureProvider wrongInput;
  wrongInput.set("input_ids", FeatureValue(MultiArray({2}, DataType::int32)));
  EXPECT_THROW(model->prediction(wrongInput), ModelError);
}

TEST(Model, ARequiredOutputThatTheScriptLeavesOutIsAnError) {
  TemporaryModelFolder folder;
  auto document = decoderManifest();
  // Without the scripted section, logits has no manifest values, so only the script could supply
  // it, and this script supplies nothing.
  document.erase("scripted");
  auto kinds = ModelKinds::standard();
  kinds.add("scripted",
            ScriptedModel::factory([](const FeatureProvider&) { return FeatureMap{}; }));
  const auto model = Model::load(folder.writeModel("TextDecoder", document), {}, kinds);
  try {
    model->prediction(tokenInput(1));
    FAIL();
  } catch (const ModelError& error) {
    EXPECT_STREQ(error.what(), "The model did not answer its output \"logits\"");
  }
  // Without a script every required output must be scripted by the manifest.
  EXPECT_EQ(loadFailure(folder.path() / "TextDecoder.mlmodelc"), ModelError::Code::invalidManifest);
}

TEST(Model, FailingModelsLoadAndFailEveryPrediction) {
  TemporaryModelFolder folder;
  // The failing kind loads normally, and prediction throws predictionFailed carrying the
  // manifest's message, whatever the input.
  auto document = manifest("failing", nlohmann::json::array(),
                           nlohmann::json::array({arrayFeature("logits", "float16", {1, 1, 4})}));
  document["failing"] = {{"message", "decoder exploded"}};
  const auto model = Model::load(folder.writeModel("TextDecoder", document));
  try {
    model->prediction(DictionaryFeatureProvider());
    FAIL();
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "decoder exploded");
  }
}

TEST(Model, FoldersThatAreNotOurModelsFailToLoadWithAClearError) {
  TemporaryModelFolder folder;
  const auto good = decoderManifest();
  auto withKind = [&](const char* kind) {
    auto document = good;
    document["kind"] = kind;
    document.erase("scripted");
    return document;
  };
  auto withFormat = [&](const char* key, nlohmann::json value) {
    auto document = good;
    document[key] = std::move(value);
    return document;
  };
  // Each fixture breaks one thing: a compiled folder without model.json, unparsable JSON, a folder
  // without the .mlmodelc suffix, a file where a folder belongs, an unknown kind, a foreign
  // format, format version 2, a misspelt key, a negative dimension, and two values for four
  // logits.
  folder.writeFile("Compiled.mlmodelc/coremldata.bin", "binary");
  folder.writeFile("Compiled.mlmodelc/weights/weight.bin", "binary");
  folder.writeFile("Broken.mlmodelc/model.json", "{ not json");
  folder.writeFile("Plain/model.json", good.dump());
  folder.writeFile("File.mlmodelc", "a file");
  folder.writeModel("Unknown", withKind("neuralNetwork"));
  folder.writeModel("Format", withFormat("format", "coreml"));
  folder.writeModel("Version", withFormat("formatVersion", 2));
  folder.writeModel("Typo", withFormat("ouputs", nlohmann::json::array()));
  auto badShape = good;
  badShape["outputs"][0]["shape"] = {1, -1};
  folder.writeModel("Shape", badShape);
  auto badValues = good;
  badValues["scripted"]["outputs"]["logits"]["values"] = {1, 2};
  folder.writeModel("Values", badValues);

  // Hostile manifests: outputs of 1 GiB and 16 GiB from a few hundred bytes, two outputs that
  // pass the cap together, a number beyond double range, content behind a NUL byte, nesting too
  // deep to copy, and a manifest far larger than any description needs.
  auto scriptedFill = [&](std::vector<std::int64_t> shape, const char* dataType) {
    // Asks the scripted kind to fill logits of the given shape with 0, so the output's size comes
    // from the shape alone.
    auto document = manifest("scripted", nlohmann::json::array(),
                             nlohmann::json::array({arrayFeature("logits", dataType, shape)}));
    document["scripted"] = {{"outputs", {{"logits", {{"fill", 0}}}}}};
    return document;
  };
  // 16384 × 16384 float32 elements take 1 GiB and 65536 × 65536 take 16 GiB. Both are far beyond
  // the 67108864-byte cap named in the expected messages.
  folder.writeModel("GiB", scriptedFill({16384, 16384}, "float32"));
  folder.writeModel("SixteenGiB", scriptedFill({65536, 65536}, "float32"));
  // Each 4500 × 4500 float16 output needs 40500000 bytes, which is under the cap alone, but the
  // two together need 81000000. The error therefore names b, the output that crosses the cap.
  auto pair = manifest("scripted", nlohmann::json::array(),
                       nlohmann::json::array({arrayFeature("a", "float16", {4500, 4500}),
                                              arrayFeature("b", "float16", {4500, 4500})}));
  pair["scripted"] = {{"outputs", {{"a", {{"fill", 1}}}, {"b", {{"fill", 1}}}}}};
  folder.writeModel("Pair", pair);
  auto overflow = good.dump();
  // 1e400 replaces the first logits value with a number beyond double range.
  overflow.replace(overflow.find("0.5"), 3, "1e400");
  folder.writeFile("Overflow.mlmodelc/model.json", overflow);
  folder.writeFile("Nul.mlmodelc/model.json", good.dump() + std::string(1, '\0') + "{}");
  auto deep = good.dump();
  // The 80000 nested arrays go in just before the closing brace, so the rest of the document stays
  // well-formed; the expected message names a 256-level limit.
  deep.insert(deep.size() - 1, ",\"deep\":" + std::string(80000, '[') + std::string(80000, ']'));
  folder.writeFile("Deep.mlmodelc/model.json", deep);
  auto large = good;
  // The padding alone is kMaxManifestBytes long, so the whole file exceeds the 524288-byte limit
  // named below.
  large["metadata"]["padding"] = std::string(Model::kMaxManifestBytes, ' ');
  folder.writeModel("Large", large);

  struct Case {
    const char* relative;
    ModelError::Code code;
    const char* messagePart;
  };
  const Case cases[] = {
      {"GiB.mlmodelc", ModelError::Code::invalidManifest,
       "scripted.outputs.logits: the scripted outputs need more than 67108864 bytes"},
      {"SixteenGiB.mlmodelc", ModelError::Code::invalidManifest, "more than 67108864 bytes"},
      {"Pair.mlmodelc", ModelError::Code::invalidManifest,
       "scripted.outputs.b: the scripted outputs need more than"},
      {"Overflow.mlmodelc", ModelError::Code::invalidManifest, "number overflow"},
      {"Nul.mlmodelc", ModelError::Code::invalidManifest, "unexpected NUL byte"},
      {"Deep.mlmodelc", ModelError::Code::invalidManifest, "nesting deeper than 256 levels"},
      {"Large.mlmodelc", ModelError::Code::invalidManifest, "larger than 524288 bytes"},
      {"Missing.mlmodelc", ModelError::Code::modelNotFound, "No model at "},
      {"Compiled.mlmodelc", ModelError::Code::unsupportedModel, "holds no model.json"},
      {"Plain", ModelError::Code::unsupportedModel, "is not a compiled model folder"},
      {"File.mlmodelc", ModelError::Code::unsupportedModel, "is not a compiled model folder"},
      {"Broken.mlmodelc", ModelError::Code::invalidManifest, "model.json"},
      {"Unknown.mlmodelc", ModelError::Code::unsupportedModel,
       "unknown model kind \"neuralNetwork\""},
      {"Format.mlmodelc", ModelError::Code::unsupportedModel, "\"coreml\""},
      {"Version.mlmodelc", ModelError::Code::unsupportedModel, "format version 2"},
      {"Typo.mlmodelc", ModelError::Code::invalidManifest, "ouputs"},
      {"Shape.mlmodelc", ModelError::Code::invalidManifest, "outputs[0].shape[1]"},
      {"Values.mlmodelc", ModelError::Code::invalidManifest, "2 values"},
  };
  // Each case needs the right code and a message containing messagePart, and the full message is
  // printed when it does not.
  for (const auto& [relative, code, messagePart] : cases) {
    std::string message;
    EXPECT_EQ(loadFailure(folder.path() / relative, &message), code) << relative;
    EXPECT_NE(message.find(messagePart), std::string::npos) << relative << ": " << message;
  }
}

TEST(Model, RunningOutOfMemoryWhileLoadingIsAModelError) {
  TemporaryModelFolder folder;
  const auto url = folder.writeModel(
      "Greedy", manifest("greedy", nlohmann::json::array(), nlohmann::json::array()));
  // An empty registry holding only the greedy kind, whose factory throws bad_alloc. Load must
  // report this as unsupportedModel, with the path and a memory message.
  ModelKinds kinds;
  kinds.add("greedy",
            [](const ModelManifest&, const ModelConfiguration&)
                -> std::shared_ptr<const ModelImplementation> { throw std::bad_alloc(); });
  try {
    Model::load(url, {}, kinds);
    ADD_FAILURE() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::unsupportedModel);
    EXPECT_EQ(std::string(error.what()),
              url.string() + ": there is not enough memory to load the model");
  }
}

TEST(Model, ConcurrentPredictionsAreSafe) {
  TemporaryModelFolder folder;
  std::atomic<int> calls{0};
  auto kinds = ModelKinds::standard();
  kinds.add("scripted", ScriptedModel::factory([&](const FeatureProvider&) {
              calls.fetch_add(1);
              return FeatureMap{};
            }));
  const auto model = Model::load(folder.writeModel("TextDecoder", decoderManifest()), {}, kinds);
  std::vector<std::thread> threads;
  // Four threads each predict 50 times, 200 calls in all. good counts predictions whose logits[1]
  // still reads −1 after that caller wrote its own logits[0].
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto output = model->prediction(tokenInput(t));
        auto logits = *output->featureValue("logits")->multiArrayValue();
        logits.setDoubleValue(0, t);  // each caller owns its outputs
        if (logits.doubleValue(1) == -1) good.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each of the 200 predictions reaches the script, and each caller sees the manifest's logits
  // untouched by the other threads.
  EXPECT_EQ(calls.load(), 200);
  EXPECT_EQ(good.load(), 200);
}
