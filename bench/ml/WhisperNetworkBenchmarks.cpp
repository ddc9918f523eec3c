// The real networks on a base-sized random checkpoint (d = 512, 6 + 6 layers, 8 heads, the full
// vocabulary), converted as a user's checkpoint would be: one 30 s window through the encoder,
// one decoder step, and the memory the loaded pair takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/Model.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

constexpr int kWidth = 512;
constexpr int kLayers = 6;
constexpr int kHeads = 8;
constexpr int kMels = 80;
constexpr std::int64_t kVocabulary = 51865;

// Writes a random checkpoint of the public layout and converts it once per process.
const fs::path& baseVariant() {
  static platform::ml::testing::TemporaryModelFolder folder;
  static const fs::path variant = [] {
    const auto checkpoint = folder.makeFolder("checkpoint");
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
    const auto dense = [&](const std::string& name, int in, int out, bool bias) {
      shapes.push_back({name + ".weight", {out, in}});
      if (bias) shapes.push_back({name + ".bias", {out}});
    };
    const auto norm = [&](const std::string& name) {
      shapes.push_back({name + ".weight", {kWidth}});
      shapes.push_back({name + ".bias", {kWidth}});
    };
    const auto attention = [&](const std::string& name) {
      dense(name + ".q_proj", kWidth, kWidth, true);
      dense(name + ".k_proj", kWidth, kWidth, false);
      dense(name + ".v_proj", kWidth, kWidth, true);
      dense(name + ".out_proj", kWidth, kWidth, true);
    };
    shapes.push_back({"model.encoder.conv1.weight", {kWidth, kMels, 3}});
    shapes.push_back({"model.encoder.conv1.bias", {kWidth}});
    shapes.push_back({"model.encoder.conv2.weight", {kWidth, kWidth, 3}});
    shapes.push_back({"model.encoder.conv2.bias", {kWidth}});
    shapes.push_back({"model.decoder.embed_tokens.weight", {kVocabulary, kWidth}});
    shapes.push_back({"model.decoder.embed_positions.weight", {448, kWidth}});
    for (const char* side : {"encoder", "decoder"}) {
      for (int l = 0; l < kLayers; ++l) {
        const std::string prefix = fmt::format("model.{}.layers.{}.", side, l);
        norm(prefix + "self_attn_layer_norm");
        attention(prefix + "self_attn");
        if (std::string(side) == "decoder") {
          norm(prefix + "encoder_attn_layer_norm");
          attention(prefix + "encoder_attn");
        }
        norm(prefix + "final_layer_norm");
        dense(prefix + "fc1", kWidth, 4 * kWidth, true);
        dense(prefix + "fc2", 4 * kWidth, kWidth, true);
      }
      norm(fmt::format("model.{}.layer_norm", side));
    }
    std::vector<std::vector<float>> data;
    std::vector<SafetensorsEntry> entries;
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const auto& [name, shape] : shapes) {
      std::int64_t count = 1;
      for (const auto extent : shape) count *= extent;
      auto& values = data.emplace_back(static_cast<std::size_t>(count));
      for (auto& value : values) value = normal(random);
      if (name.ends_with("layer_norm.weight")) {
        for (auto& value : values) value += 1.0f;
      }
    }
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      entries.push_back({shapes[i].first, SafetensorsFile::DType::f32, shapes[i].second,
                         std::as_bytes(std::span(data[i]))});
    }
    writeSafetensors(checkpoint / "model.safetensors", entries);
    const nlohmann::json config = {{"d_model", kWidth},
                                   {"encoder_layers", kLayers},
                                   {"decoder_layers", kLayers},
                                   {"encoder_attention_heads", kHeads},
                                   {"decoder_attention_heads", kHeads},
                                   {"num_mel_bins", kMels},
                                   {"vocab_size", kVocabulary}};
    std::ofstream(checkpoint / "config.json") << config.dump();
    std::ofstream(checkpoint / "tokenizer.json") << "{}";
    const auto made = folder.path() / "variant";
    platform::ml::convertCheckpoint(checkpoint, made);
    return made;
  }();
  return variant;
}

MultiArray randomArray(std::vector<std::int64_t> shape, DataType type, unsigned seed) {
  MultiArray array(std::move(shape), type);
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  for (std::int64_t i = 0; i < array.count(); ++i) array.setDoubleValue(i, normal(random));
  return array;
}

void EncoderOn30SecondWindow(benchmark::State& state) {
  const auto encoder = Model::load(baseVariant() / "AudioEncoder.mlmodelc",
                                   {.computeThreads = static_cast<int>(state.range(0))});
  DictionaryFeatureProvider input;
  input.set("melspectrogram_features",
            FeatureValue(randomArray({1, kMels, 1, 3000}, DataType::float16, 1)));
  for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction(input));
}
BENCHMARK(EncoderOn30SecondWindow)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One token at position 20 of a window, the encoder output already seen (as in the window loop).
void DecoderStep(benchmark::State& state) {
  const auto decoder = Model::load(baseVariant() / "TextDecoder.mlmodelc",
                                   {.computeThreads = static_cast<int>(state.range(0))});
  constexpr std::int64_t kCache = 224;
  constexpr std::int64_t kPosition = 20;
  DictionaryFeatureProvider input;
  MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
  ids.setDoubleValue(0, 440);
  length.setDoubleValue(0, kPosition);
  MultiArray update({1, kCache}, DataType::int32);
  update.setDoubleValue(kPosition, 1);
  MultiArray padding({1, kCache}, DataType::float16);
  for (std::int64_t j = 0; j < kCache; ++j) padding.setDoubleValue(j, j <= kPosition ? 0 : -10000);
  input.set("input_ids", FeatureValue(ids));
  input.set("cache_length", FeatureValue(length));
  input.set("key_cache",
            FeatureValue(randomArray({1, kLayers * kWidth, 1, kCache}, DataType::float16, 2)));
  input.set("value_cache",
            FeatureValue(randomArray({1, kLayers * kWidth, 1, kCache}, DataType::float16, 3)));
  input.set("kv_cache_update_mask", FeatureValue(update));
  input.set("decoder_key_padding_mask", FeatureValue(padding));
  input.set("encoder_output_embeds",
            FeatureValue(randomArray({1, kWidth, 1, 1500}, DataType::float16, 4)));
  decoder->prediction(input);  // computes the cross-attention keys once
  for (auto _ : state) benchmark::DoNotOptimize(decoder->prediction(input));
}
BENCHMARK(DecoderStep)->Arg(8)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident kilobytes of this process: "VmRSS" now, or "VmHWM" at its peak.
double residentMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resident growth of loading the encoder and decoder, and after one window's first step (the
// decoder then also holds that window's cross-attention keys and values).
void LoadedModelMemory(benchmark::State& state) {
  baseVariant();
  ::malloc_trim(0);  // what the checkpoint's making freed is not counted as the models'
  double loaded = 0;
  double afterStep = 0;
  for (auto _ : state) {
    const double before = residentMegabytes("VmRSS");
    const auto encoder = Model::load(baseVariant() / "AudioEncoder.mlmodelc");
    const auto decoder = Model::load(baseVariant() / "TextDecoder.mlmodelc");
    loaded = residentMegabytes("VmRSS") - before;
    DictionaryFeatureProvider input;
    MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
    MultiArray update({1, 224}, DataType::int32), padding({1, 224}, DataType::float16);
    update.setDoubleValue(0, 1);
    for (std::int64_t j = 1; j < 224; ++j) padding.setDoubleValue(j, -10000);
    input.set("input_ids", FeatureValue(ids));
    input.set("cache_length", FeatureValue(length));
    input.set("key_cache",
              FeatureValue(MultiArray({1, kLayers * kWidth, 1, 224}, DataType::float16)));
    input.set("value_cache",
              FeatureValue(MultiArray({1, kLayers * kWidth, 1, 224}, DataType::float16)));
    input.set("kv_cache_update_mask", FeatureValue(update));
    input.set("decoder_key_padding_mask", FeatureValue(padding));
    input.set("encoder_output_embeds",
              FeatureValue(randomArray({1, kWidth, 1, 1500}, DataType::float16, 4)));
    benchmark::DoNotOptimize(decoder->prediction(input));
    afterStep = residentMegabytes("VmRSS") - before;
    benchmark::DoNotOptimize(encoder.get());
  }
  state.counters["loaded_MB"] = loaded;
  state.counters["after_first_step_MB"] = afterStep;
  state.counters["process_peak_MB"] = residentMegabytes("VmHWM");
}
BENCHMARK(LoadedModelMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
