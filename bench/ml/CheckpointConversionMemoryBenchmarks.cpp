// The memory a checkpoint's conversion takes beyond the loaded model: a random float32
// checkpoint with the full vocabulary (its token embedding, 51865 x 512, is the largest tensor)
// is converted in a child process, and the pair of networks is loaded from the variant in
// another; the peak resident sizes of the two children are compared. The conversion streams the
// weights, so its peak should stay within the largest tensor plus 64 MB of the loaded model's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ml/Model.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

// Only two layers per side, so the 51865 × 512 token embedding stays the largest tensor by far.
constexpr int kWidth = 512;
constexpr int kLayers = 2;
constexpr int kHeads = 8;
constexpr int kMels = 80;
constexpr std::int64_t kVocabulary = 51865;

// Returns the largest tensor's size in bytes, at 4 bytes per float: 51865 × 512 × 4 = 106219520,
// about 101.3 MB.
std::int64_t writeCheckpoint(const fs::path& checkpoint) {
  fs::create_directories(checkpoint);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
  const auto dense = [&](const std::string& name, int in, int out) {
    shapes.push_back({name + ".weight", {out, in}});
    shapes.push_back({name + ".bias", {out}});
  };
  const auto norm = [&](const std::string& name) {
    shapes.push_back({name + ".weight", {kWidth}});
    shapes.push_back({name + ".bias", {kWidth}});
  };
  // q, v and out projections get a bias, and the key projection gets only a weight.
  const auto attention = [&](const std::string& name) {
    for (const char* projection : {".q_proj", ".v_proj", ".out_proj"}) {
      dense(name + projection, kWidth, kWidth);
    }
    shapes.push_back({name + ".k_proj.weight", {kWidth, kWidth}});
  };
  shapes.push_back({"model.encoder.conv1.weight", {kWidth, kMels, 3}});
  shapes.push_back({"model.encoder.conv1.bias", {kWidth}});
  shapes.push_back({"model.encoder.conv2.weight", {kWidth, kWidth, 3}});
  shapes.push_back({"model.encoder.conv2.bias", {kWidth}});
  // 1500 encoder positions and 448 decoder ones.
  shapes.push_back({"model.encoder.embed_positions.weight", {1500, kWidth}});
  shapes.push_back({"model.decoder.embed_tokens.weight", {kVocabulary, kWidth}});
  shapes.push_back({"model.decoder.embed_positions.weight", {448, kWidth}});
  // `side` is a std::string, so the == below compares text rather than pointers.
  for (const std::string side : {"encoder", "decoder"}) {
    for (int layer = 0; layer < kLayers; ++layer) {
      const std::string prefix = "model." + side + ".layers." + std::to_string(layer) + ".";
      norm(prefix + "self_attn_layer_norm");
      attention(prefix + "self_attn");
      if (side == "decoder") {
        norm(prefix + "encoder_attn_layer_norm");
        attention(prefix + "encoder_attn");
      }
      norm(prefix + "final_layer_norm");
      dense(prefix + "fc1", kWidth, 4 * kWidth);
      dense(prefix + "fc2", 4 * kWidth, kWidth);
    }
    norm("model." + side + ".layer_norm");
  }
  // A fixed seed, so every run writes the same checkpoint.
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  // The entries hold byte views into these vectors, which must outlive writeSafetensors.
  std::vector<std::vector<float>> data;
  std::vector<SafetensorsEntry> entries;
  std::int64_t largest = 0;
  for (const auto& [name, shape] : shapes) {
    std::int64_t count = 1;
    for (const auto extent : shape) count *= extent;
    largest = std::max<std::int64_t>(largest, count * 4);
    auto& values = data.emplace_back(static_cast<std::size_t>(count));
    for (auto& value : values) value = normal(random);
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    entries.push_back({shapes[i].first, SafetensorsFile::DType::f32, shapes[i].second,
                       std::as_bytes(std::span(data[i]))});
  }
  writeSafetensors(checkpoint / "model.safetensors", entries);
  std::ofstream(checkpoint / "config.json") << nlohmann::json{
      {"d_model", kWidth},
      {"encoder_layers", kLayers},
      {"decoder_layers", kLayers},
      {"encoder_attention_heads", kHeads},
      {"decoder_attention_heads", kHeads},
      {"num_mel_bins", kMels},
      {"vocab_size", kVocabulary}}.dump();
  std::ofstream(checkpoint / "tokenizer.json") << "{}";
  return largest;
}

// The peak resident size in bytes of a child process running `work`.
std::int64_t childPeak(const std::function<void()>& work) {
  // The child leaves with _exit, which skips atexit handlers and stdio flushing, and a
  // std::exception it throws becomes exit status 1.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  // wait4 reports the resources of this child alone; ru_maxrss is in kilobytes on Linux, hence the
  // factor of 1024.
  struct rusage usage {};
  // A failed fork, a failed wait, a death by signal or a nonzero exit all give -1.
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

void ConversionPeakAboveTheLoadedModel(benchmark::State& state) {
  testing::TemporaryModelFolder folder;
  const auto checkpoint = folder.path() / "checkpoint";
  const std::int64_t largest = writeCheckpoint(checkpoint);
  const auto variant = folder.path() / "variant";
  std::int64_t converting = 0;
  std::int64_t loaded = 0;
  for (auto _ : state) {
    // The old variant is removed so that each iteration converts from scratch.
    fs::remove_all(variant);
    converting = childPeak([&] { convertCheckpoint(checkpoint, variant); });
    // This child only loads the encoder and decoder, and its peak is the baseline the conversion's
    // peak is measured against.
    loaded = childPeak([&] {
      const auto encoder = Model::load(variant / "AudioEncoder.mlmodelc");
      const auto decoder = Model::load(variant / "TextDecoder.mlmodelc");
      benchmark::DoNotOptimize(encoder);
      benchmark::DoNotOptimize(decoder);
    });
  }
  constexpr double kMegabyte = 1024.0 * 1024.0;
  state.counters["conversion_peak_MB"] = static_cast<double>(converting) / kMegabyte;
  state.counters["loaded_model_peak_MB"] = static_cast<double>(loaded) / kMegabyte;
  // With the full vocabulary the reference below comes to about 101.3 + 64 = 165.3 MB.
  state.counters["above_loaded_MB"] = static_cast<double>(converting - loaded) / kMegabyte;
  // The reference: the largest tensor plus 64 MB.
  state.counters["reference_MB"] = static_cast<double>(largest) / kMegabyte + 64.0;
  // The counters are still set when a child fails, and they show negative sizes then.
  if (converting < 0 || loaded < 0) state.SkipWithError("a child failed");
}
// One iteration, since each one writes a full variant and forks two children.
BENCHMARK(ConversionPeakAboveTheLoadedModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
