// The real networks on a base-sized random checkpoint (d = 512, 6 + 6 layers, 8 heads, the full
// vocabulary), converted as a user's checkpoint would be, with float16 weights (as the public
// half-precision checkpoints) and with float32 weights: one 30 s window through the encoder
// against OpenBLAS's own sgemm on the encoder's matrix shapes; one decoder step against the
// machine's copy bandwidth; the road from audio to tokens; and the memory the models take.
// Every figure carries the machine's load average ("load1"): the machine may be shared.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/Half.h"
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

enum class Precision { half, single };

// Writes a random checkpoint of the public layout and converts it once per process and
// precision.
const fs::path& baseVariant(Precision precision = Precision::half) {
  static platform::ml::testing::TemporaryModelFolder folder;
  const auto make = [](Precision weights) {
    const std::string label = weights == Precision::half ? "half" : "single";
    const auto checkpoint = folder.makeFolder("checkpoint-" + label);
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
    std::vector<std::vector<Half>> halves;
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
      if (weights == Precision::half) {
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
    std::ofstream(checkpoint / "config.json") << config.dump();
    std::ofstream(checkpoint / "tokenizer.json") << "{}";
    const auto made = folder.path() / ("variant-" + label);
    // Float32 weights stay float32 only with float32 storage throughout.
    platform::ml::ConversionOptions options;
    if (weights == Precision::single) options.storage = DataType::float32;
    platform::ml::convertCheckpoint(checkpoint, made, options);
    fs::remove_all(checkpoint);
    return made;
  };
  static const fs::path half = make(Precision::half);
  if (precision == Precision::half) return half;
  static const fs::path single = make(Precision::single);
  return single;
}

// The element type the variant's arrays have between the stages.
DataType storageOf(Precision precision) {
  return precision == Precision::half ? DataType::float16 : DataType::float32;
}

MultiArray randomArray(std::vector<std::int64_t> shape, DataType type, unsigned seed) {
  MultiArray array(std::move(shape), type);
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  for (std::int64_t i = 0; i < array.count(); ++i) array.setDoubleValue(i, normal(random));
  return array;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of every thread of the process: on a busy machine, the work a run did, where its
// wall time also holds the time it waited for a core.
double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One matrix product C[m, n] = A[m, k] · B, `count` times (B transposed for the linear layers,
// as their weights are stored).
struct Product {
  int m, n, k;
  bool transposed;
  int count;
};

// The products of one 30 s window of the base encoder: both convolutions, then per layer the
// stacked query-key-value projection, the output projection, both MLP layers, and per head the
// scores over every frame and the mixing of the values.
std::vector<Product> encoderProducts() {
  constexpr int frames = 1500;
  constexpr int head = kWidth / kHeads;
  return {{3000, kWidth, kMels * 3, true, 1},
          {frames, kWidth, kWidth * 3, true, 1},
          {frames, 3 * kWidth, kWidth, true, kLayers},
          {frames, kWidth, kWidth, true, kLayers},
          {frames, 4 * kWidth, kWidth, true, kLayers},
          {frames, kWidth, 4 * kWidth, true, kLayers},
          {frames, frames, head, true, kLayers * kHeads},
          {frames, head, frames, false, kLayers * kHeads}};
}

// Seconds OpenBLAS's own sgemm, on its own `threads` threads, takes for the encoder's products
// (the best of three rounds).
struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
};

Timing referenceProducts(int threads) {
  const auto products = encoderProducts();
  std::size_t largest = 0;
  for (const auto& p : products) {
    largest =
        std::max({largest, std::size_t(p.m) * p.k, std::size_t(p.n) * p.k, std::size_t(p.m) * p.n});
  }
  std::vector<float> a(largest, 0.01f), b(largest, 0.02f), c(largest);
  openblas_set_num_threads(threads);
  Timing best;
  for (int round = 0; round < 3; ++round) {
    const double start = seconds();
    const double cpuStart = processSeconds();
    for (const auto& p : products) {
      for (int i = 0; i < p.count; ++i) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, p.transposed ? CblasTrans : CblasNoTrans, p.m, p.n,
                    p.k, 1.0f, a.data(), p.k, b.data(), p.transposed ? p.k : p.n, 0.0f, c.data(),
                    p.n);
      }
    }
    best.wall = std::min(best.wall, seconds() - start);
    best.cpu = std::min(best.cpu, processSeconds() - cpuStart);
  }
  openblas_set_num_threads(1);  // as the models keep it
  return best;
}

double encoderFlops() {
  double flops = 0;
  for (const auto& p : encoderProducts()) flops += 2.0 * p.m * p.n * p.k * p.count;
  return flops;
}

void EncoderOn30SecondWindow(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto precision = state.range(1) != 0 ? Precision::half : Precision::single;
  const auto encoder =
      Model::load(baseVariant(precision) / "AudioEncoder.mlmodelc", {.computeThreads = threads});
  DictionaryFeatureProvider input;
  input.set("melspectrogram_features",
            FeatureValue(randomArray({1, kMels, 1, 3000}, storageOf(precision), 1)));
  benchmark::DoNotOptimize(encoder->prediction(input));  // buffers made once, as in use
  const Timing reference = referenceProducts(threads);
  double total = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = seconds();
    const double cpuStart = processSeconds();
    benchmark::DoNotOptimize(encoder->prediction(input));
    total += seconds() - start;
    cpu += processSeconds() - cpuStart;
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["sgemm_reference_ms"] = reference.wall * 1e3;
  state.counters["of_sgemm_reference"] = reference.wall / each;
  // On a busy machine: the CPU time both took (OpenBLAS's threads also count while they spin).
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
  state.counters["sgemm_reference_cpu_ms"] = reference.cpu * 1e3;
  state.counters["GFLOPs"] = encoderFlops() / each * 1e-9;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(EncoderOn30SecondWindow)
    ->ArgsProduct({{8, 4, 1}, {1}})
    ->Args({8, 0})
    ->ArgNames({"threads", "half"})
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Bytes copied per second by `threads` threads through a buffer far beyond the caches (the best
// of three rounds).
double copyBandwidth(int threads) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  std::vector<char> from(kBytes, 1), to(kBytes, 0);
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = seconds();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t begin = kBytes / threads * t;
        const std::size_t end = t + 1 == threads ? kBytes : kBytes / threads * (t + 1);
        std::memcpy(to.data() + begin, from.data() + begin, end - begin);
      });
    }
    for (auto& worker : workers) worker.join();
    best = std::min(best, seconds() - start);
  }
  benchmark::DoNotOptimize(to.data());
  return static_cast<double>(kBytes) / best;
}

// The bytes one step reads: every weight but the cross-attention key and value projections
// (used once per window), the token embedding (which also gives the logits), the window's
// cross-attention keys and values (float32) and the open cache positions (float16).
double stepBytes(Precision precision, std::int64_t openPositions) {
  const double weight = precision == Precision::half ? 2 : 4;
  const double d = kWidth;
  const double layers = kLayers * 14 * d * d * weight;
  const double embedding = static_cast<double>(kVocabulary) * d * weight;
  const double cross = 2.0 * kLayers * 1500 * d * 4;
  const double cache = 2.0 * kLayers * d * static_cast<double>(openPositions) * 2;
  return layers + embedding + cross + cache;
}

// One token at position 20 of a window, the encoder output already seen (as in the window loop).
void DecoderStep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto precision = state.range(1) != 0 ? Precision::half : Precision::single;
  const auto decoder =
      Model::load(baseVariant(precision) / "TextDecoder.mlmodelc", {.computeThreads = threads});
  constexpr std::int64_t kCache = 224;
  constexpr std::int64_t kPosition = 20;
  DictionaryFeatureProvider input;
  MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
  ids.setDoubleValue(0, 440);
  length.setDoubleValue(0, kPosition);
  MultiArray update({1, kCache}, DataType::int32);
  update.setDoubleValue(kPosition, 1);
  MultiArray padding({1, kCache}, storageOf(precision));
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
  // The first step computes the window's cross-attention keys; the decoder then learns over a
  // window's worth of steps whether its threads help on this machine now, as it does in use.
  for (int step = 0; step < 100; ++step) decoder->prediction(input);
  const double bandwidth = copyBandwidth(threads);
  double total = 0;
  for (auto _ : state) {
    const double start = seconds();
    benchmark::DoNotOptimize(decoder->prediction(input));
    total += seconds() - start;
  }
  const double each = total / static_cast<double>(state.iterations());
  const double bytes = stepBytes(precision, kPosition + 1);
  state.counters["MB_read_per_step"] = bytes * 1e-6;
  state.counters["copy_GBps"] = bandwidth * 1e-9;
  state.counters["step_GBps"] = bytes / each * 1e-9;
  state.counters["of_copy_bandwidth"] = bytes / each / bandwidth;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(DecoderStep)
    ->ArgsProduct({{8, 4, 1}, {1}})
    ->Args({8, 0})
    ->Args({1, 0})
    ->ArgNames({"threads", "half"})
    ->MinTime(0.3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Resident megabytes of this process: "VmRSS" now, or "VmHWM" at its peak.
double residentMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Sets the process's resident peak back to what it holds now.
void resetResidentPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes one step's keys or values into column `column` of a cache of `length` columns stored
// as T.
template <typename T>
void storeColumn(MultiArray& cache, const MultiArray& update, std::size_t column,
                 std::size_t length) {
  const auto updates = update.storage<T>();
  auto stored = cache.storage<T>();
  for (std::size_t c = 0; c < updates.size(); ++c) stored[c * length + column] = updates[c];
}

// The index of the largest of logits stored as T.
template <typename T>
std::size_t largest(const MultiArray& logits) {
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

// The road of one window from audio to tokens as the engine's window loop walks it: the mel
// model over the padded 30 s window, the encoder, then the three forced tokens after the start
// of transcript and greedy tokens after them, each step's keys and values written back into
// float16 caches.
struct Road {
  std::shared_ptr<const Model> mel, encoder, decoder;
  DataType storage;

  Road(Precision precision, int threads) : storage(storageOf(precision)) {
    const auto& variant = baseVariant(precision);
    mel = Model::load(variant / "MelSpectrogram.mlmodelc", {.computeThreads = threads});
    encoder = Model::load(variant / "AudioEncoder.mlmodelc", {.computeThreads = threads});
    decoder = Model::load(variant / "TextDecoder.mlmodelc", {.computeThreads = threads});
  }

  // Decodes `speechSeconds` of a tone padded to the window into `tokens` tokens.
  std::vector<std::int32_t> transcribe(double speechSeconds, int tokens) const {
    MultiArray audio({480000}, DataType::float32);
    auto samples = audio.storage<float>();
    std::fill(samples.begin(), samples.end(), 0.0f);
    const auto speech = static_cast<std::size_t>(speechSeconds * 16000);
    for (std::size_t i = 0; i < speech && i < samples.size(); ++i) {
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
    MultiArray padding({1, kCache}, storage);
    for (std::int64_t j = 0; j < kCache; ++j) padding.setDoubleValue(j, -10000);
    std::vector<std::int32_t> output;
    std::int32_t token = 50258;  // start of transcript, then language, task, no timestamps
    const std::int32_t forced[] = {50259, 50359, 50363};
    for (int step = 0; step < tokens + 3 && step < kCache; ++step) {
      MultiArray ids({1}, DataType::int32), length({1}, DataType::int32);
      MultiArray update({1, kCache}, DataType::int32);
      ids.setDoubleValue(0, token);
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
      token = static_cast<std::int32_t>(storage == DataType::float16
                                            ? largest<Half>(*logits->multiArrayValue())
                                            : largest<float>(*logits->multiArrayValue()));
      output.push_back(token);
    }
    return output;
  }
};

// Speech of 5 s (25 tokens) and 30 s (100 tokens) to tokens on 8 threads; the resident growth
// of loading the three models, the resident peak of the first road above what the process held
// before loading them, and the whole process's peak.
void AudioToTokens(benchmark::State& state) {
  const double speech = static_cast<double>(state.range(0));
  const int tokens = static_cast<int>(state.range(1));
  const auto precision = state.range(2) != 0 ? Precision::half : Precision::single;
  baseVariant(precision);
  ::malloc_trim(0);
  const double before = residentMegabytes("VmRSS");
  const Road road(precision, 8);
  const double loaded = residentMegabytes("VmRSS");
  resetResidentPeak();
  road.transcribe(speech, tokens);  // the first window also makes the buffers
  const double peak = residentMegabytes("VmHWM");
  for (auto _ : state) benchmark::DoNotOptimize(road.transcribe(speech, tokens));
  state.counters["models_MB"] = loaded - before;
  state.counters["first_road_peak_MB"] = peak - before;
  state.counters["process_peak_MB"] = peak;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(AudioToTokens)
    ->Args({5, 25, 1})
    ->Args({30, 100, 1})
    ->Args({5, 25, 0})
    ->ArgNames({"seconds", "tokens", "half"})
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
