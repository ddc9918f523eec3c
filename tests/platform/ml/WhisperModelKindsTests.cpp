#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

using namespace platform::ml;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;
using platform::ml::testing::TemporaryModelFolder;

namespace {

nlohmann::json encoderManifest(nlohmann::json parameters) {
  auto document = manifest("whisper-encoder",
                           {arrayFeature("melspectrogram_features", "float32", {1, 4, 1, 8})},
                           {arrayFeature("encoder_output_embeds", "float32", {1, 8, 1, 4})});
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
  folder.writeFile("outside.safetensors", "");
  const auto url = folder.writeModel("AudioEncoder", encoderManifest(GetParam().parameters));
  try {
    Model::load(url);
    FAIL() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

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

// A tiny random checkpoint (width 4, one layer) below `prefix`-less names, as the converter
// writes the weights of one network.
void writeTinyWeights(const TemporaryModelFolder& folder, const std::filesystem::path& file,
                      bool decoder) {
  constexpr std::int64_t d = 4;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
  const auto dense = [&](const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
    shapes.push_back({name + ".weight", {out, in}});
    if (bias) shapes.push_back({name + ".bias", {out}});
  };
  const auto norm = [&](const std::string& name) {
    shapes.push_back({name + ".weight", {d}});
    shapes.push_back({name + ".bias", {d}});
  };
  const auto attention = [&](const std::string& name) {
    dense(name + ".q_proj", d, d, true);
    dense(name + ".k_proj", d, d, false);
    dense(name + ".v_proj", d, d, true);
    dense(name + ".out_proj", d, d, true);
  };
  if (decoder) {
    shapes.push_back({"embed_tokens.weight", {10, d}});
    shapes.push_back({"embed_positions.weight", {8, d}});
  } else {
    shapes.push_back({"conv1.weight", {d, 4, 3}});
    shapes.push_back({"conv1.bias", {d}});
    shapes.push_back({"conv2.weight", {d, d, 3}});
    shapes.push_back({"conv2.bias", {d}});
  }
  norm("layers.0.self_attn_layer_norm");
  attention("layers.0.self_attn");
  if (decoder) {
    norm("layers.0.encoder_attn_layer_norm");
    attention("layers.0.encoder_attn");
  }
  norm("layers.0.final_layer_norm");
  dense("layers.0.fc1", d, 4 * d, true);
  dense("layers.0.fc2", 4 * d, d, true);
  norm("layer_norm");
  std::vector<std::vector<float>> data;
  std::vector<SafetensorsEntry> entries;
  for (const auto& [name, shape] : shapes) {
    std::int64_t count = 1;
    for (const auto extent : shape) count *= extent;
    auto& values = data.emplace_back(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.1f * static_cast<float>(i % 7);
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    entries.push_back({shapes[i].first, SafetensorsFile::DType::f32, shapes[i].second,
                       std::as_bytes(std::span(data[i]))});
  }
  writeSafetensors(folder.path() / file, entries);
}

nlohmann::json tinyEncoder(std::int64_t inputFrames) {
  auto document =
      manifest("whisper-encoder",
               {arrayFeature("melspectrogram_features", "float16", {1, 4, 1, inputFrames})},
               {arrayFeature("encoder_output_embeds", "float16", {1, 4, 1, inputFrames / 2})});
  document["whisper-encoder"] = {{"weights", "weights.safetensors"}, {"layers", 1}, {"heads", 2}};
  return document;
}

nlohmann::json tinyDecoder(std::int64_t cacheLength, std::int64_t frames) {
  auto document =
      manifest("whisper-decoder",
               {arrayFeature("input_ids", "int32", {1}), arrayFeature("cache_length", "int32", {1}),
                arrayFeature("key_cache", "float16", {1, 4, 1, cacheLength}),
                arrayFeature("value_cache", "float16", {1, 4, 1, cacheLength}),
                arrayFeature("kv_cache_update_mask", "int32", {1, cacheLength}),
                arrayFeature("decoder_key_padding_mask", "float16", {1, cacheLength}),
                arrayFeature("encoder_output_embeds", "float16", {1, 4, 1, frames})},
               {arrayFeature("logits", "float16", {1, 1, 10}),
                arrayFeature("key_cache_updates", "float16", {1, 4, 1, 1}),
                arrayFeature("value_cache_updates", "float16", {1, 4, 1, 1})});
  document["whisper-decoder"] = {{"weights", "weights.safetensors"}, {"layers", 1}, {"heads", 2}};
  return document;
}

struct ShapeBoundCase {
  const char* name;
  bool decoder;
  nlohmann::json manifest;
  const char* refusal;  // nullptr: loads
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
  const auto url = folder.writeModel("Network", bound.manifest);
  writeTinyWeights(folder, "Network.mlmodelc/weights.safetensors", bound.decoder);
  if (bound.refusal == nullptr) {
    EXPECT_NO_THROW(Model::load(url));
    return;
  }
  try {
    Model::load(url);
    FAIL() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    EXPECT_NE(std::string(error.what()).find(bound.refusal), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhisperKinds, DeclaredShapes,
    ::testing::Values(ShapeBoundCase{"EncoderOfAWindow", false, tinyEncoder(3000), nullptr},
                      ShapeBoundCase{"EncoderOfAMillionFrames", false, tinyEncoder(1 << 20),
                                     "working memory"},
                      ShapeBoundCase{"DecoderOfAWindow", true, tinyDecoder(8, 1500), nullptr},
                      ShapeBoundCase{"DecoderOverHugeEncoderOutput", true, tinyDecoder(8, 1 << 26),
                                     "working memory"},
                      ShapeBoundCase{"DecoderCacheLongerThanItsPositions", true,
                                     tinyDecoder(9, 1500), "position table"}),
    [](const auto& info) { return std::string(info.param.name); });
