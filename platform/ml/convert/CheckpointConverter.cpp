#include "tools/convert-model/CheckpointConverter.h"

#include "platform/ml/LogMelSpectrogramModel.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace quorvane::tools {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ml::DataType;
using platform::ml::SafetensorsEntry;
using platform::ml::SafetensorsFile;

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 4u << 20;
constexpr std::string_view kWeightsName = "weights.safetensors";
// Files of the tokenizer and the generation settings, copied where the checkpoint has them.
constexpr std::string_view kCopiedFiles[] = {
    "tokenizer.json",  "tokenizer_config.json",  "vocab.json",
    "merges.txt",      "added_tokens.json",      "special_tokens_map.json",
    "normalizer.json", "generation_config.json", "preprocessor_config.json",
    "config.json"};

std::string readSmallFile(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error)
    throw ConversionError(fmt::format("{}: cannot be read ({})", file.string(), error.message()));
  if (size > kMaxConfigBytes) throw ConversionError(fmt::format("{}: too large", file.string()));
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

struct Dimensions {
  int width = 0;
  int encoderLayers = 0;
  int decoderLayers = 0;
  int encoderHeads = 0;
  int decoderHeads = 0;
  int melBins = 0;
  std::int64_t vocabulary = 0;
  std::int64_t sourcePositions = 1500;
  std::int64_t targetPositions = 448;
};

Dimensions readConfig(const fs::path& file) {
  try {
    const json document = platform::json::parse(readSmallFile(file));
    const platform::json::ObjectReader reader(document, "");
    const auto positive = [&](std::string_view key, std::int64_t limit) {
      const std::int64_t value = reader.requireInteger(key);
      if (value < 1 || value > limit) {
        throw platform::JsonError(
            fmt::format("{}: expected a whole number from 1 to {}", key, limit));
      }
      return value;
    };
    Dimensions dimensions;
    dimensions.width = static_cast<int>(positive("d_model", 8192));
    dimensions.encoderLayers = static_cast<int>(positive("encoder_layers", 256));
    dimensions.decoderLayers = static_cast<int>(positive("decoder_layers", 256));
    dimensions.encoderHeads = static_cast<int>(positive("encoder_attention_heads", 256));
    dimensions.decoderHeads = static_cast<int>(positive("decoder_attention_heads", 256));
    dimensions.melBins = static_cast<int>(positive("num_mel_bins", 1024));
    dimensions.vocabulary = positive("vocab_size", 1 << 20);
    if (reader.has("max_source_positions")) {
      dimensions.sourcePositions = positive("max_source_positions", 1 << 16);
    }
    if (reader.has("max_target_positions")) {
      dimensions.targetPositions = positive("max_target_positions", 1 << 16);
    }
    if (dimensions.width % dimensions.encoderHeads != 0 ||
        dimensions.width % dimensions.decoderHeads != 0) {
      throw platform::JsonError("d_model is not a multiple of the attention heads");
    }
    return dimensions;
  } catch (const platform::JsonError& error) {
    throw ConversionError(fmt::format("{}: {}", file.string(), error.what()));
  }
}

// The alignment heads the generation configuration names, as [[layer, head], ...], or null.
json readAlignmentHeads(const fs::path& file) {
  if (!fs::exists(file)) return nullptr;
  try {
    const json document = platform::json::parse(readSmallFile(file));
    const platform::json::ObjectReader reader(document, "");
    if (!reader.has("alignment_heads") || reader.value().at("alignment_heads").is_null()) {
      return nullptr;
    }
    return reader.requireArray("alignment_heads");
  } catch (const platform::JsonError& error) {
    throw ConversionError(fmt::format("{}: {}", file.string(), error.what()));
  }
}

json arrayFeature(std::string_view name, DataType type, std::vector<std::int64_t> shape) {
  return {{"name", name},
          {"type", "multiArray"},
          {"dataType", platform::ml::dataTypeName(type)},
          {"shape", std::move(shape)}};
}

json manifest(std::string_view kind, json inputs, json outputs) {
  return {{"format", platform::ml::ModelManifest::kFormat},
          {"formatVersion", platform::ml::ModelManifest::kFormatVersion},
          {"kind", kind},
          {"inputs", std::move(inputs)},
          {"outputs", std::move(outputs)},
          {"metadata", {{"author", "tools/convert-model"}}}};
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.flush();
  if (!stream) throw ConversionError(fmt::format("{}: cannot be written", file.string()));
}

// Writes the tensors below `prefix` with the prefix taken off their names.
std::size_t writePart(const SafetensorsFile& source, std::string_view prefix,
                      const fs::path& file) {
  std::vector<SafetensorsEntry> entries;
  for (const auto& [name, tensor] : source.tensors()) {
    if (!name.starts_with(prefix)) continue;
    entries.push_back({name.substr(prefix.size()), tensor.dtype, tensor.shape, source.bytes(name)});
  }
  platform::ml::writeSafetensors(file, entries);
  return entries.size();
}

fs::path stagingFolder(const fs::path& variant) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = variant;
    candidate += fmt::format(".converting-{:08x}", random());
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
  }
  throw ConversionError(fmt::format("{}: no folder could be made beside it", variant.string()));
}

void buildVariant(const fs::path& checkpoint, const fs::path& folder,
                  const ConversionOptions& options) {
  const Dimensions dims = readConfig(checkpoint / "config.json");
  const json alignmentHeads = readAlignmentHeads(checkpoint / "generation_config.json");
  const DataType storage = options.storage;
  const std::int64_t frames = dims.sourcePositions;
  const std::int64_t melFrames = 2 * frames;
  const std::int64_t samples = melFrames * 160;
  const std::int64_t cacheLength = std::min(kDecoderCacheLength, dims.targetPositions);
  const std::int64_t cacheWidth = static_cast<std::int64_t>(dims.decoderLayers) * dims.width;

  const auto source = SafetensorsFile::open(checkpoint / "model.safetensors");
  if (const auto* head = source.find("proj_out.weight")) {
    // The decoder computes its logits with the token embedding; a separate head cannot be used.
    const auto* embedding = source.find("model.decoder.embed_tokens.weight");
    if (embedding == nullptr || head->shape != embedding->shape ||
        !std::ranges::equal(source.bytes("proj_out.weight"),
                            source.bytes("model.decoder.embed_tokens.weight"))) {
      throw ConversionError(fmt::format(
          "{}: the output projection differs from the token embedding; only checkpoints whose "
          "logits reuse the embedding can be converted",
          (checkpoint / "model.safetensors").string()));
    }
  }

  const auto mel = folder / "MelSpectrogram.mlmodelc";
  const auto encoder = folder / "AudioEncoder.mlmodelc";
  const auto decoder = folder / "TextDecoder.mlmodelc";
  for (const auto& model : {mel, encoder, decoder}) fs::create_directory(model);

  writeText(mel / "model.json",
            platform::ml::LogMelSpectrogramModel::manifest(samples, dims.melBins, storage).dump(2));

  if (writePart(source, "model.encoder.", encoder / kWeightsName) == 0) {
    throw ConversionError(fmt::format("{}: no \"model.encoder.\" tensors",
                                      (checkpoint / "model.safetensors").string()));
  }
  auto encoderManifest =
      manifest("whisper-encoder",
               {arrayFeature("melspectrogram_features", storage, {1, dims.melBins, 1, melFrames})},
               {arrayFeature("encoder_output_embeds", storage, {1, dims.width, 1, frames})});
  encoderManifest["whisper-encoder"] = {
      {"weights", kWeightsName}, {"layers", dims.encoderLayers}, {"heads", dims.encoderHeads}};
  writeText(encoder / "model.json", encoderManifest.dump(2));

  if (writePart(source, "model.decoder.", decoder / kWeightsName) == 0) {
    throw ConversionError(fmt::format("{}: no \"model.decoder.\" tensors",
                                      (checkpoint / "model.safetensors").string()));
  }
  auto decoderManifest =
      manifest("whisper-decoder",
               {arrayFeature("input_ids", DataType::int32, {1}),
                arrayFeature("cache_length", DataType::int32, {1}),
                arrayFeature("key_cache", storage, {1, cacheWidth, 1, cacheLength}),
                arrayFeature("value_cache", storage, {1, cacheWidth, 1, cacheLength}),
                arrayFeature("kv_cache_update_mask", DataType::int32, {1, cacheLength}),
                arrayFeature("encoder_output_embeds", storage, {1, dims.width, 1, frames}),
                arrayFeature("decoder_key_padding_mask", storage, {1, cacheLength})},
               {arrayFeature("logits", storage, {1, 1, dims.vocabulary}),
                arrayFeature("key_cache_updates", storage, {1, cacheWidth, 1, 1}),
                arrayFeature("value_cache_updates", storage, {1, cacheWidth, 1, 1}),
                arrayFeature("alignment_heads_weights", storage, {1, frames})});
  decoderManifest["whisper-decoder"] = {
      {"weights", kWeightsName}, {"layers", dims.decoderLayers}, {"heads", dims.decoderHeads}};
  if (!alignmentHeads.is_null())
    decoderManifest["whisper-decoder"]["alignmentHeads"] = alignmentHeads;
  writeText(decoder / "model.json", decoderManifest.dump(2));

  if (!fs::is_regular_file(checkpoint / "tokenizer.json")) {
    throw ConversionError(
        fmt::format("{}: the checkpoint has no tokenizer.json", checkpoint.string()));
  }
  for (const auto name : kCopiedFiles) {
    const auto file = checkpoint / name;
    if (fs::is_regular_file(file)) fs::copy_file(file, folder / name);
  }
  // The engine takes the tokenizer from the variant only with a configuration beside it, and
  // otherwise asks the hub; an empty one keeps the offline load local.
  if (!fs::exists(folder / "tokenizer_config.json"))
    writeText(folder / "tokenizer_config.json", "{}");

  // Both networks must load: this checks every tensor against the dimensions.
  const platform::ml::ModelConfiguration configuration{.computeThreads = 1};
  platform::ml::Model::load(encoder, configuration);
  platform::ml::Model::load(decoder, configuration);
}

}  // namespace

void convertCheckpoint(const fs::path& checkpoint, const fs::path& variant,
                       const ConversionOptions& options) {
  if (!fs::is_directory(checkpoint)) {
    throw ConversionError(fmt::format("{}: not a checkpoint folder", checkpoint.string()));
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(variant, error))) {
    throw ConversionError(fmt::format("{}: already exists", variant.string()));
  }
  if (!variant.has_filename() ||
      !fs::is_directory(variant.parent_path().empty() ? fs::path(".") : variant.parent_path())) {
    throw ConversionError(fmt::format("{}: its parent folder does not exist", variant.string()));
  }
  const auto staging = stagingFolder(variant);
  try {
    buildVariant(checkpoint, staging, options);
    fs::rename(staging, variant);
  } catch (const platform::ml::ModelError& failure) {
    fs::remove_all(staging, error);
    throw ConversionError(failure.what());
  } catch (const fs::filesystem_error& failure) {
    fs::remove_all(staging, error);
    throw ConversionError(failure.what());
  } catch (...) {
    fs::remove_all(staging, error);
    throw;
  }
}

}  // namespace quorvane::tools
