/*
 * Loads whisper encoder and decoder models from manifests and small safetensors checkpoints
 * written into a temporary folder. Bad encoder parameters, and declared shapes the weights cannot
 * justify, are refused with invalidManifest and a message naming the fault. writeTinyWeights
 * builds float32 or float16 checkpoints holding the same numbers, and the two precisions must then
 * answer identically on one thread and on several. The last test checks that alignment weights
 * average distinct heads and sum to one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

using namespace platform::ml;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;
using platform::ml::testing::TemporaryModelFolder;

namespace {

// Declares mel features of shape {1, 4, 1, 8} and embeddings of {1, 8, 1, 4}, then puts the case's
// parameters under the kind's own key.
nlohmann::json encoderManifest(nlohmann::json parameters) {
  auto document = manifest(
      "whisper-encoder",
      nlohmann::json::array({arrayFeature("melspectrogram_features", "float32", {1, 4, 1, 8})}),
      nlohmann::json::array({arrayFeature("encoder_output_embeds", "float32", {1, 8, 1, 4})}));
  // The parameters replace anything manifest put under that key, so each case controls them
  // completely.
  document["whisper-encoder"] = std::move(parameters);
  return document;
}

struct ParameterCase {
  const char* name;
  nlohmann::json parameters;
  const char* message;
};
void PrintTo(const ParameterCase& value, std::ostream* out) {
  *out << value.name;
}

class EncoderParameters : public ::testing::TestWithParam<ParameterCase> {};

}  // namespace

TEST_P(EncoderParameters, AreRefusedWithTheManifestNamed) {
  TemporaryModelFolder folder;
  // The file outside the model folder exists, so the escaping path is refused for where it points,
  // not for being missing.
  folder.writeFile("outside.safetensors", "");
  // Only the manifest is written and no weights, so cases that get past their parameter checks
  // still fail on w.safetensors.
  const auto url = folder.writeModel("AudioEncoder", encoderManifest(GetParam().parameters));
  try {
    // load must throw; reaching FAIL means a bad parameter was accepted.
    Model::load(url);
    FAIL() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

// MissingWeightsFile is valid apart from w.safetensors never being written. UnknownParameter adds
// a key x, whose name the message must contain.
INSTANTIATE_TEST_SUITE_P(
    WhisperKinds, EncoderParameters,
    ::testing::Values(
        ParameterCase{"WeightsOutsideTheFolder",
                      {{"weights", "../outside.safetensors"}, {"layers", 1}, {"heads", 2}},
                      "a file name inside the model folder"},
        ParameterCase{"NoLayers", {{"weights", "w.safetensors"}, {"heads", 2}}, "layers"},
        ParameterCase{"ZeroHeads",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 0}},
                      "from 1 to 4096"},
        ParameterCase{"WidthNotAMultipleOfTheHeads",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 3}},
                      "multiple of the heads"},
        ParameterCase{"MissingWeightsFile",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 2}},
                      "w.safetensors"},
        ParameterCase{"UnknownParameter",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 2}, {"x", 1}},
                      "x"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The decoder's sizes beyond its width of 4.
struct DecoderSizes {
  int layers = 1;
  std::int64_t vocabulary = 10;
  std::int64_t positions = 8;
};

// A tiny random checkpoint (width 4, one layer unless told) below `prefix`-less names, as the
// converter writes the weights of one network.
void writeTinyWeights(const TemporaryModelFolder& folder, const std::filesystem::path& file,
                      bool decoder, bool half = false, DecoderSizes sizes = {}) {
  // d is the model width of 4; every shape below is built from it.
  constexpr std::int64_t d = 4;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
  const auto dense = [&](const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
    // Weights are stored as {out, in}, with an optional bias of length out.
    shapes.push_back({name + ".weight", {out, in}});
    if (bias) shapes.push_back({name + ".bias", {out}});
  };
  const auto norm = [&](const std::string& name) {
    shapes.push_back({name + ".weight", {d}});
    shapes.push_back({name + ".bias", {d}});
  };
  const auto attention = [&](const std::string& name) {
    dense(name + ".q_proj", d, d, true);
    // k_proj is the only projection without a bias.
    dense(name + ".k_proj", d, d, false);
    dense(name + ".v_proj", d, d, true);
    dense(name + ".out_proj", d, d, true);
  };
  if (decoder) {
    shapes.push_back({"embed_tokens.weight", {sizes.vocabulary, d}});
    shapes.push_back({"embed_positions.weight", {sizes.positions, d}});
  } else {
    // conv1 is d × 4 × 3; its 4 matches the 4 mel channels of the tiny manifests.
    shapes.push_back({"conv1.weight", {d, 4, 3}});
    shapes.push_back({"conv1.bias", {d}});
    shapes.push_back({"conv2.weight", {d, d, 3}});
    shapes.push_back({"conv2.bias", {d}});
  }
  // The encoder always gets one layer. The decoder gets sizes.layers, each of which also has
  // cross-attention and its norm.
  for (int layer = 0; layer < (decoder ? sizes.layers : 1); ++layer) {
    const std::string prefix = "layers." + std::to_string(layer) + ".";
    norm(prefix + "self_attn_layer_norm");
    attention(prefix + "self_attn");
    if (decoder) {
      norm(prefix + "encoder_attn_layer_norm");
      attention(prefix + "encoder_attn");
    }
    norm(prefix + "final_layer_norm");
    // fc1 widens to 4 × d = 16 and fc2 narrows back to d.
    dense(prefix + "fc1", d, 4 * d, true);
    dense(prefix + "fc2", 4 * d, d, true);
  }
  norm("layer_norm");
  // Values a half holds exactly, so both precisions store the same numbers.
  std::vector<std::vector<float>> data;
  std::vector<std::vector<Half>> halves;
  std::vector<SafetensorsEntry> entries;
  for (const auto& [name, shape] : shapes) {
    std::int64_t count = 1;
    for (const auto extent : shape) count *= extent;
    auto& values = data.emplace_back(static_cast<std::size_t>(count));
    auto& rounded = halves.emplace_back(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Each value is first rounded to a half, and the float copy stores the rounded value, so
      // both files hold identical numbers.
      rounded[i] = Half(0.4f * std::sin(1.7f * static_cast<float>(i) + 0.3f * name.size()));
      values[i] = rounded[i].toFloat();
    }
  }
  // Entries are spans into the finished data and halves vectors, which must stay alive until
  // writeSafetensors has written them.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (half) {
      entries.push_back({shapes[i].first, SafetensorsFile::DType::f16, shapes[i].second,
                         std::as_bytes(std::span(halves[i]))});
    } else {
      entries.push_back({shapes[i].first, SafetensorsFile::DType::f32, shapes[i].second,
                         std::as_bytes(std::span(data[i]))});
    }
  }
  writeSafetensors(folder.path() / file, entries);
}

// The output has half the input's frames: 3000 mel frames become 1500 embeddings.
nlohmann::json tinyEncoder(std::int64_t inputFrames) {
  auto document =
      manifest("whisper-encoder",
               nlohmann::json::array(
                   {arrayFeature("melspectrogram_features", "float16", {1, 4, 1, inputFrames})}),
               nlohmann::json::array(
                   {arrayFeature("encoder_output_embeds", "float16", {1, 4, 1, inputFrames / 2})}));
  // One layer and 2 heads over the width of 4.
  document["whisper-encoder"] = {{"weights", "weights.safetensors"}, {"layers", 1}, {"heads", 2}};
  return document;
}

nlohmann::json tinyDecoder(std::int64_t cacheLength, std::int64_t frames, DecoderSizes sizes = {}) {
  // The caches stack 4 channels per layer, so 64 layers give 256 channels.
  const std::int64_t cacheWidth = 4 * sizes.layers;
  auto document = manifest(
      "whisper-decoder",
      nlohmann::json::array(
          {arrayFeature("input_ids", "int32", {1}), arrayFeature("cache_length", "int32", {1}),
           arrayFeature("key_cache", "float16", {1, cacheWidth, 1, cacheLength}),
           arrayFeature("value_cache", "float16", {1, cacheWidth, 1, cacheLength}),
           arrayFeature("kv_cache_update_mask", "int32", {1, cacheLength}),
           arrayFeature("decoder_key_padding_mask", "float16", {1, cacheLength}),
           arrayFeature("encoder_output_embeds", "float16", {1, 4, 1, frames})}),
      nlohmann::json::array(
          {arrayFeature("logits", "float16", {1, 1, sizes.vocabulary}),
           arrayFeature("key_cache_updates", "float16", {1, cacheWidth, 1, 1}),
           arrayFeature("value_cache_updates", "float16", {1, cacheWidth, 1, 1})}));
  document["whisper-decoder"] = {
      {"weights", "weights.safetensors"}, {"layers", sizes.layers}, {"heads", 2}};
  return document;
}

struct ShapeBoundCase {
  const char* name;
  bool decoder;
  nlohmann::json manifest;
  const char* refusal;  // nullptr: loads
  DecoderSizes sizes = {};
};
void PrintTo(const ShapeBoundCase& value, std::ostream* out) {
  *out << value.name;
}

class DeclaredShapes : public ::testing::TestWithParam<ShapeBoundCase> {};

}  // namespace

// A few kilobytes of weights cannot declare shapes whose prediction needs gigabytes (an encoder
// of a million frames has a score matrix of a tebibyte): the load refuses what the weights do
// not justify, and loads what they do.
TEST_P(DeclaredShapes, AreBoundedByWhatTheWeightsHold) {
  const ShapeBoundCase& bound = GetParam();
  TemporaryModelFolder folder;
  // writeModel returns the model's location, and the weights go inside its .mlmodelc folder.
  const auto url = folder.writeModel("Network", bound.manifest);
  // The weights are always float16 and take the case's decoder sizes, so their tables agree with
  // the manifest.
  writeTinyWeights(folder, "Network.mlmodelc/weights.safetensors", bound.decoder, true,
                   bound.sizes);
  // A case without a refusal must load without throwing.
  if (bound.refusal == nullptr) {
    EXPECT_NO_THROW(Model::load(url));
    return;
  }
  try {
    Model::load(url);
    FAIL() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    // The message must contain the case's refusal text.
    EXPECT_NE(std::string(error.what()).find(bound.refusal), std::string::npos) << error.what();
  }
}

// The default decoder has 8 positions, so a cache of 9 columns exceeds the position table. 64
// layers of caches over 2^16 positions exceed working memory. A vocabulary of 0 leaves no token to
// predict.
INSTANTIATE_TEST_SUITE_P(
    WhisperKinds, DeclaredShapes,
    ::testing::Values(
        ShapeBoundCase{"EncoderOfAWindow", false, tinyEncoder(3000), nullptr},
        ShapeBoundCase{"EncoderOfAMillionFrames", false, tinyEncoder(1 << 20), "working memory"},
        ShapeBoundCase{"DecoderOfAWindow", true, tinyDecoder(8, 1500), nullptr},
        ShapeBoundCase{"DecoderOverHugeEncoderOutput", true, tinyDecoder(8, 1 << 26),
                       "working memory"},
        ShapeBoundCase{"DecoderCacheLongerThanItsPositions", true, tinyDecoder(9, 1500),
                       "position table"},
        // A position table of half a megabyte covers 2^16 positions, but the
        // caches of 64 layers over them are a gibibyte.
        ShapeBoundCase{"DecoderCachesOfManyLayersOverManyPositions",
                       true,
                       tinyDecoder(1 << 16, 1500, {.layers = 64, .positions = 1 << 16}),
                       "working memory",
                       {.layers = 64, .positions = 1 << 16}},
        ShapeBoundCase{"DecoderOfNoVocabulary",
                       true,
                       tinyDecoder(8, 1500, {.vocabulary = 0}),
                       "at least one token",
                       {.vocabulary = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Fills each element with sin(frequency × i) rounded to float16, giving varied but repeatable
// input.
MultiArray waveArray(std::vector<std::int64_t> shape, double frequency) {
  MultiArray array(std::move(shape), DataType::float16);
  for (std::int64_t i = 0; i < array.count(); ++i) {
    array.setDoubleValue(i, std::sin(frequency * static_cast<double>(i)));
  }
  return array;
}

// Reads a named array output as doubles; used only for outputs the manifests declare.
std::vector<double> outputOf(const FeatureProvider& output, std::string_view name) {
  const auto value = output.featureValue(name);
  return value->multiArrayValue()->doubleValues();
}

}  // namespace

// Float16 weights are kept as stored and widened in the kernels: both kinds answer with them
// what they answer with the same numbers stored as float32, on one thread and on several.
TEST(WhisperKinds, Float16WeightsAnswerAsTheSameNumbersInFloat32) {
  TemporaryModelFolder folder;
  for (const bool half : {false, true}) {
    const std::string suffix = half ? "Half" : "Single";
    // Each model is written twice under different names: once with float32 weights and once with
    // float16 weights of the same numbers.
    folder.writeModel("Encoder" + suffix, tinyEncoder(3000));
    writeTinyWeights(folder, "Encoder" + suffix + ".mlmodelc/weights.safetensors", false, half);
    folder.writeModel("Decoder" + suffix, tinyDecoder(8, 1500));
    writeTinyWeights(folder, "Decoder" + suffix + ".mlmodelc/weights.safetensors", true, half);
  }
  DictionaryFeatureProvider encoderInput;
  // One window of 3000 mel frames, matching tinyEncoder(3000).
  encoderInput.set("melspectrogram_features", FeatureValue(waveArray({1, 4, 1, 3000}, 0.01)));
  DictionaryFeatureProvider decoderInput;
  MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
  MultiArray update({1, 8}, DataType::int32), padding({1, 8}, DataType::float16);
  ids.setDoubleValue(0, 7);
  // cache_length is 2 and the update mask marks column 2. Columns 3 to 7 are masked with −10000,
  // so two cached positions and the one being written stay open.
  length.setDoubleValue(0, 2);
  update.setDoubleValue(2, 1);
  for (std::int64_t j = 3; j < 8; ++j) padding.setDoubleValue(j, -10000);
  decoderInput.set("input_ids", FeatureValue(ids));
  decoderInput.set("cache_length", FeatureValue(length));
  decoderInput.set("key_cache", FeatureValue(waveArray({1, 4, 1, 8}, 0.7)));
  decoderInput.set("value_cache", FeatureValue(waveArray({1, 4, 1, 8}, 1.3)));
  decoderInput.set("kv_cache_update_mask", FeatureValue(update));
  decoderInput.set("decoder_key_padding_mask", FeatureValue(padding));
  // 1500 encoder frames, matching tinyDecoder(8, 1500).
  decoderInput.set("encoder_output_embeds", FeatureValue(waveArray({1, 4, 1, 1500}, 0.03)));

  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // computeThreads is 1 and then 3, so splitting the work among threads must not change any
    // output.
    const ModelConfiguration configuration{.computeThreads = threads};
    // Each call loads the model afresh with the current configuration and returns its encoder
    // output.
    const auto encoded = [&](const std::string& name) {
      return outputOf(*Model::load(folder.path() / (name + ".mlmodelc"), configuration)
                           ->prediction(encoderInput),
                      "encoder_output_embeds");
    };
    // The comparison is exact equality: the widened float16 weights must produce the same results
    // as the stored float32 ones.
    EXPECT_EQ(encoded("EncoderHalf"), encoded("EncoderSingle"));
    const auto decoded = [&](const std::string& name) {
      const auto output = Model::load(folder.path() / (name + ".mlmodelc"), configuration)
                              ->prediction(decoderInput);
      // The logits and both cache updates are compared together.
      return std::vector{outputOf(*output, "logits"), outputOf(*output, "key_cache_updates"),
                         outputOf(*output, "value_cache_updates")};
    };
    EXPECT_EQ(decoded("DecoderHalf"), decoded("DecoderSingle"));
  }
}

// The alignment weights are a mean over the heads: they sum to one over the frames, also when
// the manifest lists a head twice.
TEST(WhisperKinds, AlignmentWeightsAreTheMeanOverDistinctHeads) {
  TemporaryModelFolder folder;
  const auto load = [&](const std::string& name, const nlohmann::json& heads) {
    // A decoder over 6 encoder frames instead of 1500.
    auto document = tinyDecoder(8, 6);
    // Adds an output of one weight per encoder frame and sets the listed heads.
    document["outputs"].push_back(arrayFeature("alignment_heads_weights", "float32", {1, 6}));
    document["whisper-decoder"]["alignmentHeads"] = heads;
    folder.writeModel(name, document);
    writeTinyWeights(folder, name + ".mlmodelc/weights.safetensors", true);
    // Each load writes its own model folder under the given name.
    return Model::load(folder.path() / (name + ".mlmodelc"));
  };
  DictionaryFeatureProvider input;
  MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
  MultiArray update({1, 8}, DataType::int32), padding({1, 8}, DataType::float16);
  ids.setDoubleValue(0, 3);
  // cache_length stays 0, so the update writes column 0 and only column 0 is left open.
  update.setDoubleValue(0, 1);
  for (std::int64_t j = 1; j < 8; ++j) padding.setDoubleValue(j, -10000);
  input.set("input_ids", FeatureValue(ids));
  input.set("cache_length", FeatureValue(length));
  input.set("key_cache", FeatureValue(waveArray({1, 4, 1, 8}, 0.7)));
  input.set("value_cache", FeatureValue(waveArray({1, 4, 1, 8}, 1.3)));
  input.set("kv_cache_update_mask", FeatureValue(update));
  input.set("decoder_key_padding_mask", FeatureValue(padding));
  input.set("encoder_output_embeds", FeatureValue(waveArray({1, 4, 1, 6}, 0.9)));

  // Each listed pair names a head. Twice repeats one head, and Both lists two distinct heads with
  // one of them repeated.
  const auto once = outputOf(*load("Once", {{0, 0}})->prediction(input), "alignment_heads_weights");
  const auto twice =
      outputOf(*load("Twice", {{0, 0}, {0, 0}})->prediction(input), "alignment_heads_weights");
  const auto both = outputOf(*load("Both", {{0, 1}, {0, 0}, {0, 1}})->prediction(input),
                             "alignment_heads_weights");
  for (const auto* weights : {&once, &twice, &both}) {
    double sum = 0;
    for (const double weight : *weights) sum += weight;
    // Each set of weights must sum to one over the 6 frames, within 1e-5.
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // A repeated head counts once, so listing it twice gives the same mean as listing it once.
  EXPECT_EQ(twice, once);
}
