/*
 * Writes a random Whisper-shaped checkpoint, converts it once per precision into a cached variant
 * folder, and supplies fixed inputs and a driver for the network benchmarks. baseVariant builds
 * the tensor shapes, fills them from a seeded normal distribution, writes them with a config and
 * an empty tokenizer, converts them and keeps only the result. Road loads the mel, encoder and
 * decoder models from that variant; transcribe runs them in that order, then loops the decoder,
 * copying each step's key and value updates into its caches through storeColumn and picking greedy
 * tokens through largest. The element type between stages follows the precision everywhere, so
 * every typed access must match storageOf.
 */
#include "BaseWhisperVariant.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/Half.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace platform::ml::bench {

namespace fs = std::filesystem;

namespace {

// Writes one step's keys or values into column `column` of a cache of `length` columns stored
// as T.
template <typename T>
void storeColumn(MultiArray& cache, const MultiArray& update, std::size_t column,
                 std::size_t length) {
  // The update holds one value per cache row, and the cache is row-major with `length` columns, so
  // row c's entry lands at c * length + column; with length 224, column 5 and row 2 that is index
  // 453.
  const auto updates = update.storage<T>();
  auto stored = cache.storage<T>();
  for (std::size_t c = 0; c < updates.size(); ++c) stored[c * length + column] = updates[c];
}

// The index of the largest of logits stored as T.
template <typename T>
std::size_t largest(const MultiArray& logits) {
  // Half scores are compared as floats. Ties keep the earlier index because of the strict >, and
  // empty logits give 0 without reading any score.
  const auto scores = logits.storage<T>();
  const auto value = [](T score) {
    if constexpr (std::is_same_v<T, Half>) {
      return score.toFloat();
    } else {
      return score;
    }
  };
  std::size_t best = 0;
  for (std::size_t v = 1; v < scores.size(); ++v) {
    if (value(scores[v]) > value(scores[best])) best = v;
  }
  return best;
}

}  // namespace

// The folder and both paths are function statics, so each variant is written and converted at most
// once per process, and a reference to its path stays valid.
const fs::path& baseVariant(Precision precision) {
  static platform::ml::testing::TemporaryModelFolder folder;
  const auto make = [](Precision weights) {
    const std::string label = weights == Precision::half ? "half" : "single";
    const auto checkpoint = folder.makeFolder("checkpoint-" + label);
    // Each call seeds its own generator with 7, so the half and single variants draw the same
    // values before rounding.
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
    // Weights are laid out out-by-in, with an optional bias of `out`.
    const auto dense = [&](const std::string& name, int in, int out, bool bias) {
      shapes.push_back({name + ".weight", {out, in}});
      if (bias) shapes.push_back({name + ".bias", {out}});
    };
    const auto norm = [&](const std::string& name) {
      shapes.push_back({name + ".weight", {kWidth}});
      shapes.push_back({name + ".bias", {kWidth}});
    };
    // Only the key projection has no bias.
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
    // Decoder layers also get a cross-attention block with its own norm; each side ends with one
    // layer_norm.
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
    // The entries hold byte views into these buffers, so data and halves must stay alive until
    // writeSafetensors has run.
    std::vector<std::vector<float>> data;
    std::vector<std::vector<Half>> halves;
    std::vector<SafetensorsEntry> entries;
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const auto& [name, shape] : shapes) {
      std::int64_t count = 1;
      for (const auto extent : shape) count *= extent;
      auto& values = data.emplace_back(static_cast<std::size_t>(count));
      for (auto& value : values) value = normal(random);
      // This matches every layer norm's weight, so those weights sit around 1 rather than 0 and
      // the norms keep their inputs' scale.
      if (name.ends_with("layer_norm.weight")) {
        for (auto& value : values) value += 1.0f;
      }
    }
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (weights == Precision::half) {
        // Each float is rounded to Half; the f16 entry points at this copy, not at data.
        auto& half = halves.emplace_back(data[i].size());
        std::transform(data[i].begin(), data[i].end(), half.begin(),
                       [](float value) { return Half(value); });
        entries.push_back({shapes[i].first, SafetensorsFile::DType::f16, shapes[i].second,
                           std::as_bytes(std::span(half))});
      } else {
        entries.push_back({shapes[i].first, SafetensorsFile::DType::f32, shapes[i].second,
                           std::as_bytes(std::span(data[i]))});
      }
    }
    writeSafetensors(checkpoint / "model.safetensors", entries);
    const nlohmann::json config = {{"d_model", kWidth},
                                   {"encoder_layers", kLayers},
                                   {"decoder_layers", kLayers},
                                   {"encoder_attention_heads", kHeads},
                                   {"decoder_attention_heads", kHeads},
                                   {"num_mel_bins", kMels},
                                   {"vocab_size", kVocabulary}};
    // The config repeats the dimensions the shapes above were built from.
    std::ofstream(checkpoint / "config.json") << config.dump();
    std::ofstream(checkpoint / "tokenizer.json") << "{}";
    const auto made = folder.path() / ("variant-" + label);
    // Float32 weights stay float32 only with float32 storage throughout.
    platform::ml::ConversionOptions options;
    if (weights == Precision::single) options.storage = DataType::float32;
    platform::ml::convertCheckpoint(checkpoint, made, options);
    // Only the converted variant stays; the raw checkpoint is deleted.
    fs::remove_all(checkpoint);
    return made;
  };
  // Static initialisation runs in order, so a first request for single still builds the half
  // variant first.
  static const fs::path half = make(Precision::half);
  if (precision == Precision::half) return half;
  static const fs::path single = make(Precision::single);
  return single;
}

// The element type the variant's arrays have between the stages.
DataType storageOf(Precision precision) {
  return precision == Precision::half ? DataType::float16 : DataType::float32;
}

// Fixed seed and standard deviation 0.5, so a call with the same arguments gives the same values;
// setDoubleValue converts each value to the array's type.
MultiArray randomArray(std::vector<std::int64_t> shape, DataType type, unsigned seed) {
  MultiArray array(std::move(shape), type);
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  for (std::int64_t i = 0; i < array.count(); ++i) array.setDoubleValue(i, normal(random));
  return array;
}

// Reads the first field of /proc/loadavg and returns 0 if the file cannot be read.
double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

// Counted from the steady clock's epoch, so only differences between two calls mean anything.
double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

DictionaryFeatureProvider decoderStepInput(Precision precision) {
  constexpr std::int64_t kCache = 224;
  constexpr std::int64_t kPosition = 20;
  DictionaryFeatureProvider input;
  MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
  ids.setDoubleValue(0, 440);
  length.setDoubleValue(0, kPosition);
  MultiArray update({1, kCache}, DataType::int32);
  // One-hot mask: the step's keys and values go to column 20.
  update.setDoubleValue(kPosition, 1);
  MultiArray padding({1, kCache}, storageOf(precision));
  // Columns 0 to 20, the 21 filled positions including the current one, stay visible; 21 to 223
  // get -10000 and are masked out.
  for (std::int64_t j = 0; j < kCache; ++j) padding.setDoubleValue(j, j <= kPosition ? 0 : -10000);
  input.set("input_ids", FeatureValue(ids));
  input.set("cache_length", FeatureValue(length));
  input.set("key_cache",
            FeatureValue(randomArray({1, kLayers * kWidth, 1, kCache}, storageOf(precision), 2)));
  input.set("value_cache",
            FeatureValue(randomArray({1, kLayers * kWidth, 1, kCache}, storageOf(precision), 3)));
  input.set("kv_cache_update_mask", FeatureValue(update));
  input.set("decoder_key_padding_mask", FeatureValue(padding));
  input.set("encoder_output_embeds",
            FeatureValue(randomArray({1, kWidth, 1, 1500}, storageOf(precision), 4)));
  return input;
}

DictionaryFeatureProvider encoderInput(Precision precision) {
  DictionaryFeatureProvider input;
  input.set("melspectrogram_features",
            FeatureValue(randomArray({1, kMels, 1, 3000}, storageOf(precision), 1)));
  return input;
}

// `storage` is set from the precision before the models load, and `threads` goes to every model as
// computeThreads.
Road::Road(Precision precision, int threads) : storage(storageOf(precision)) {
  const auto& variant = baseVariant(precision);
  mel = Model::load(variant / "MelSpectrogram.mlmodelc", {.computeThreads = threads});
  encoder = Model::load(variant / "AudioEncoder.mlmodelc", {.computeThreads = threads});
  decoder = Model::load(variant / "TextDecoder.mlmodelc", {.computeThreads = threads});
}

std::vector<std::int32_t> Road::transcribe(double speechSeconds, int tokens) const {
  // 480000 samples is 30 s at 16 kHz.
  MultiArray audio({480000}, DataType::float32);
  auto samples = audio.storage<float>();
  std::fill(samples.begin(), samples.end(), 0.0f);
  // With 2.5 s, for instance, the first 40000 samples carry the tone and the rest stay zero; a
  // length beyond the window is clipped to it.
  const auto speech = static_cast<std::size_t>(speechSeconds * 16000);
  for (std::size_t i = 0; i < speech && i < samples.size(); ++i) {
    // 0.05 rad per sample at 16 kHz is a tone of about 127 Hz, at an amplitude of 0.3.
    samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  }
  DictionaryFeatureProvider melInput;
  melInput.set("audio", FeatureValue(audio));
  const auto features = mel->prediction(melInput)->featureValue("melspectrogram_features");
  DictionaryFeatureProvider encoderInput;
  encoderInput.set("melspectrogram_features", *features);
  const auto embeds = encoder->prediction(encoderInput)->featureValue("encoder_output_embeds");

  constexpr std::int64_t kCache = 224;
  MultiArray keys({1, kLayers * kWidth, 1, kCache}, storage);
  MultiArray values({1, kLayers * kWidth, 1, kCache}, storage);
  // The padding starts fully masked, and each step unmasks its own column before the call, so step
  // s sees columns 0 to s.
  MultiArray padding({1, kCache}, storage);
  for (std::int64_t j = 0; j < kCache; ++j) padding.setDoubleValue(j, -10000);
  std::vector<std::int32_t> output;
  std::int32_t token = 50258;  // start of transcript, then language, task, no timestamps
  const std::int32_t forced[] = {50259, 50359, 50363};
  // Steps 0 to 2 feed the start token and the first two forced ones, and their logits are ignored.
  // With tokens = 10 there are 13 steps and steps 3 to 12 yield the 10 output tokens; the
  // 224-column cap limits the output to 221 tokens.
  for (int step = 0; step < tokens + 3 && step < kCache; ++step) {
    MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
    MultiArray update({1, kCache}, DataType::int32);
    ids.setDoubleValue(0, token);
    // The cache length is the number of columns filled before this step.
    length.setDoubleValue(0, step);
    update.setDoubleValue(step, 1);
    padding.setDoubleValue(step, 0);
    DictionaryFeatureProvider input;
    input.set("input_ids", FeatureValue(ids));
    input.set("cache_length", FeatureValue(length));
    input.set("key_cache", FeatureValue(keys));
    input.set("value_cache", FeatureValue(values));
    input.set("kv_cache_update_mask", FeatureValue(update));
    input.set("decoder_key_padding_mask", FeatureValue(padding));
    input.set("encoder_output_embeds", *embeds);
    const auto result = decoder->prediction(input);
    const auto logits = result->featureValue("logits");
    const auto keyUpdates = result->featureValue("key_cache_updates");
    const auto valueUpdates = result->featureValue("value_cache_updates");
    const auto column = static_cast<std::size_t>(step);
    const auto columns = static_cast<std::size_t>(kCache);
    // The template type must match the caches' element type, which follows `storage`.
    if (storage == DataType::float16) {
      storeColumn<Half>(keys, *keyUpdates->multiArrayValue(), column, columns);
      storeColumn<Half>(values, *valueUpdates->multiArrayValue(), column, columns);
    } else {
      storeColumn<float>(keys, *keyUpdates->multiArrayValue(), column, columns);
      storeColumn<float>(values, *valueUpdates->multiArrayValue(), column, columns);
    }
    if (step < 3) {
      token = forced[step];
      continue;
    }
    // The greedy token is fed back at the next step and also kept as output.
    token = static_cast<std::int32_t>(storage == DataType::float16
                                          ? largest<Half>(*logits->multiArrayValue())
                                          : largest<float>(*logits->multiArrayValue()));
    output.push_back(token);
  }
  return output;
}

}  // namespace platform::ml::bench
