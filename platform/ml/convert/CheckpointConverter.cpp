/*
 * Converts a checkpoint folder into a variant folder of three model folders that the model loader
 * reads. convertCheckpoint checks both paths, builds everything in a fresh staging folder beside
 * the target, and renames it into place only after buildVariant has finished. buildVariant reads
 * the dimensions from config.json and any alignment heads from generation_config.json. It then
 * opens the weights twice: SafetensorsFile for the validated header, and SourceFile to pread
 * tensor bytes. With these it checks that the output projection repeats the token embedding,
 * streams the encoder and decoder tensors into their own weights files, writes the manifests,
 * copies the tokenizer files and loads both networks. convertedVariantBytes sizes the result from
 * the weights header alone.
 */
#include "platform/ml/convert/CheckpointConverter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/Half.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace platform::ml {

namespace fs = std::filesystem;
using nlohmann::json;
using DType = SafetensorsFile::DType;

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 4u << 20;
// The engine's tokenizer reads no larger "tokenizer.json" (BpeTokenizer::kMaxDocumentBytes).
constexpr std::uintmax_t kMaxTokenizerBytes = 16u << 20;
constexpr std::string_view kWeightsName = "weights.safetensors";
// Files of the tokenizer and the generation settings, copied where the checkpoint has them.
constexpr std::string_view kCopiedFiles[] = {
    "tokenizer.json",  "tokenizer_config.json",  "vocab.json",
    "merges.txt",      "added_tokens.json",      "special_tokens_map.json",
    "normalizer.json", "generation_config.json", "preprocessor_config.json",
    "config.json"};

// The size is checked before any byte is read, so a file over kMaxConfigBytes (4u << 20, that is
// 4194304 bytes) is rejected without being loaded.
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

// The two position counts keep these defaults when config.json leaves the keys out; every other
// field is always set by readConfig.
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
    // Each required key must be an integer from 1 to its limit. Every limit used here fits an int,
    // so the narrowing casts below keep the value.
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
    // Each attention width must split evenly across the heads. For example, d_model 384 with 6
    // heads gives 64 per head, while 384 with 5 heads is rejected.
    if (dimensions.width % dimensions.encoderHeads != 0 ||
        dimensions.width % dimensions.decoderHeads != 0) {
      throw platform::JsonError("d_model is not a multiple of the attention heads");
    }
    return dimensions;
  } catch (const platform::JsonError& error) {
    // JSON faults are rethrown as ConversionError with the file's path in front, so the message
    // says which file failed.
    throw ConversionError(fmt::format("{}: {}", file.string(), error.what()));
  }
}

// The alignment heads the generation configuration names, as [[layer, head], ...], or null.
json readAlignmentHeads(const fs::path& file) {
  // A missing generation configuration is not an error; the decoder manifest then gets no
  // alignmentHeads entry.
  if (!fs::exists(file)) return nullptr;
  try {
    const json document = platform::json::parse(readSmallFile(file));
    const platform::json::ObjectReader reader(document, "");
    // A key that is present but null is treated the same as an absent one.
    if (!reader.has("alignment_heads") || reader.value().at("alignment_heads").is_null()) {
      return nullptr;
    }
    return reader.requireArray("alignment_heads");
  } catch (const platform::JsonError& error) {
    throw ConversionError(fmt::format("{}: {}", file.string(), error.what()));
  }
}

// One multi-array feature entry of a manifest's inputs or outputs.
json arrayFeature(std::string_view name, DataType type, std::vector<std::int64_t> shape) {
  return {{"name", name},
          {"type", "multiArray"},
          {"dataType", dataTypeName(type)},
          {"shape", std::move(shape)}};
}

// Fields common to every manifest written here. The caller adds the section named after `kind`
// that carries the weights file, layers and heads.
json manifest(std::string_view kind, json inputs, json outputs) {
  return {{"format", ModelManifest::kFormat},
          {"formatVersion", ModelManifest::kFormatVersion},
          {"kind", kind},
          {"inputs", std::move(inputs)},
          {"outputs", std::move(outputs)},
          {"metadata", {{"author", "quorvane checkpoint converter"}}}};
}

// The file is truncated first, and a write failure shows up in the stream state only after the
// flush.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.flush();
  if (!stream) throw ConversionError(fmt::format("{}: cannot be written", file.string()));
}

// A file read with pread, so what was read leaves no mapped pages behind.
class SourceFile {
 public:
  // Reads the 8-byte little-endian header length at offset 0, so later reads can be given offsets
  // relative to the data section that follows the header.
  explicit SourceFile(const fs::path& path) : path_(path) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
      throw ConversionError(
          fmt::format("{}: cannot be read ({})", path.string(), std::strerror(errno)));
    }
    unsigned char length[8];
    read(0, std::as_writable_bytes(std::span(length)));
    std::uint64_t headerLength = 0;
    // Byte 7 is the most significant. For example, the bytes {0x10, 0x01, 0, 0, 0, 0, 0, 0} give
    // 0x0110, that is 272, so the data starts at byte 280.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | length[i];
    dataStart_ = 8 + headerLength;
  }
  ~SourceFile() { ::close(descriptor_); }
  // Copying is deleted so the descriptor is closed by exactly one destructor.
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Exactly `into.size()` bytes of the data section from `offset`.
  void readData(std::uint64_t offset, std::span<std::byte> into) const {
    // Offsets are the begin and end values of the header, which count from the start of the data
    // section.
    read(dataStart_ + offset, into);
  }

 private:
  // pread may return fewer bytes than asked, so the loop advances the span and the offset until
  // the span is filled.
  void read(std::uint64_t offset, std::span<std::byte> into) const {
    while (!into.empty()) {
      const ssize_t got =
          ::pread(descriptor_, into.data(), into.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // A return of 0 means the end of the file was reached before the span was filled, which is
      // reported as early end like any other read error.
      if (got <= 0) {
        throw ConversionError(fmt::format("{}: ends early or cannot be read", path_.string()));
      }
      into = into.subspan(static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
    }
  }

  fs::path path_;
  int descriptor_ = -1;
  std::uint64_t dataStart_ = 0;
};

// `source` points into the SafetensorsFile it came from and is valid only while that reader lives.
struct PartTensor {
  std::string name;  // without the prefix
  const SafetensorsFile::Tensor* source = nullptr;
  DType dtype = DType::f32;  // as written
};

// With float16 storage every tensor is written as F16; otherwise each keeps the type the
// checkpoint stores.
DType writtenType(DType stored, const ConversionOptions& options) {
  return options.storage == DataType::float16 ? DType::f16 : stored;
}

// Keeps the order in which source.tensors() yields the names. writePart builds its header and
// writes its data from this one vector, so the offsets match the bytes. For example,
// "model.encoder.conv1.weight" becomes "conv1.weight".
std::vector<PartTensor> partTensors(const SafetensorsFile& source, std::string_view prefix,
                                    const ConversionOptions& options) {
  std::vector<PartTensor> tensors;
  for (const auto& [name, tensor] : source.tensors()) {
    if (!name.starts_with(prefix)) continue;
    tensors.push_back({name.substr(prefix.size()), &tensor, writtenType(tensor.dtype, options)});
  }
  return tensors;
}

// Bytes in the written type. For example, an F32 tensor of shape [384, 80] written as F16 takes
// 30720 × 2 = 61440 bytes.
std::uint64_t writtenBytes(const PartTensor& tensor) {
  return static_cast<std::uint64_t>(tensor.source->count()) * safetensorsDTypeSize(tensor.dtype);
}

// Writes the tensors below `prefix`, with the prefix taken off their names, in the same layout
// writeSafetensors gives, converting float32 to float16 where asked, a buffer at a time.
std::size_t writePart(const SafetensorsFile& source, const SourceFile& reader,
                      std::string_view prefix, const fs::path& file,
                      const ConversionOptions& options) {
  // Offsets are laid out back to back in vector order before any data is written, because the
  // header precedes the data in the file.
  const auto tensors = partTensors(source, prefix, options);
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    const std::uint64_t length = writtenBytes(tensor);
    header[tensor.name] = {{"dtype", safetensorsDTypeName(tensor.dtype)},
                           {"shape", tensor.source->shape},
                           {"data_offsets", {offset, offset + length}}};
    offset += length;
  }
  std::ofstream stream = createSafetensorsFile(file, header.dump());

  // One input buffer is reused for every slice, and `halves` only grows. This keeps memory near
  // kConversionBufferBytes whatever the tensor sizes.
  std::vector<std::byte> in(kConversionBufferBytes);
  std::vector<std::uint16_t> halves;
  for (const auto& tensor : tensors) {
    const std::size_t inSize = safetensorsDTypeSize(tensor.source->dtype);
    // Only float32 is narrowed. An F16 source, or any source when storage is float32, is copied
    // byte for byte.
    const bool narrow = tensor.source->dtype == DType::f32 && tensor.dtype == DType::f16;
    std::uint64_t at = tensor.source->begin;
    while (at < tensor.source->end) {
      // The buffer size is a multiple of 4, and an F32 range is a multiple of 4 too. So each slice
      // holds whole floats, and chunk / inSize drops no bytes.
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), tensor.source->end - at));
      const std::span<std::byte> bytes(in.data(), chunk);
      reader.readData(at, bytes);
      at += chunk;
      if (!narrow) {
        stream.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        continue;
      }
      halves.resize(chunk / inSize);
      for (std::size_t i = 0; i < halves.size(); ++i) {
        float value;
        std::memcpy(&value, bytes.data() + i * inSize, sizeof value);
        halves[i] = Half(value).bits();
      }
      stream.write(reinterpret_cast<const char*>(halves.data()),
                   static_cast<std::streamsize>(halves.size() * sizeof(std::uint16_t)));
    }
  }
  stream.flush();
  if (!stream) throw ConversionError(fmt::format("{}: cannot be written", file.string()));
  // The count lets callers treat a prefix that matched no tensor as an empty network.
  return tensors.size();
}

// Whether two tensors hold the same bytes, compared a buffer at a time.
bool sameContents(const SourceFile& reader, const SafetensorsFile::Tensor& a,
                  const SafetensorsFile::Tensor& b) {
  // Type, shape and length are compared first, so differing tensors are rejected without reading
  // data.
  if (a.dtype != b.dtype || a.shape != b.shape || a.end - a.begin != b.end - b.begin) return false;
  // Two half-size buffers keep the comparison within about kConversionBufferBytes in total.
  std::vector<std::byte> left(kConversionBufferBytes / 2);
  std::vector<std::byte> right(kConversionBufferBytes / 2);
  for (std::uint64_t at = 0; at < a.end - a.begin;) {
    const auto chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), a.end - a.begin - at));
    reader.readData(a.begin + at, std::span(left.data(), chunk));
    reader.readData(b.begin + at, std::span(right.data(), chunk));
    if (std::memcmp(left.data(), right.data(), chunk) != 0) return false;
    at += chunk;
  }
  return true;
}

// The random suffix gives names such as "<variant>.converting-1a2b3c4d". create_directory returns
// false when the name is already taken, and then the loop tries another, up to 100 times. Creating
// the folder beside the variant keeps the final rename within the same parent folder.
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
  // The configuration is read first, so a bad config.json fails before the weights are opened.
  const Dimensions dims = readConfig(checkpoint / "config.json");
  const json alignmentHeads = readAlignmentHeads(checkpoint / "generation_config.json");
  const DataType storage = options.storage;
  // With the default 1500 source positions, melFrames is 3000 and samples is 3000 × 160 = 480000.
  const std::int64_t frames = dims.sourcePositions;
  const std::int64_t melFrames = 2 * frames;
  const std::int64_t samples = melFrames * 160;
  // With the default 448 target positions, the cache takes 224 positions. A config giving 100
  // target positions shortens it to 100.
  const std::int64_t cacheLength = std::min(kDecoderCacheLength, dims.targetPositions);
  // Rows for every decoder layer stacked together. For example, 4 layers of width 384 give 1536.
  const std::int64_t cacheWidth = static_cast<std::int64_t>(dims.decoderLayers) * dims.width;

  const auto weightsFile = checkpoint / "model.safetensors";
  const auto source = SafetensorsFile::open(weightsFile);
  // The header has already been validated by SafetensorsFile::open, so the length this reader
  // decodes is one that was checked.
  const SourceFile reader(weightsFile);
  // A checkpoint without proj_out.weight passes this check. One with it must hold exactly the
  // embedding's dtype, shape and bytes.
  if (const auto* head = source.find("proj_out.weight")) {
    // The decoder computes its logits with the token embedding; a separate head cannot be used.
    const auto* embedding = source.find("model.decoder.embed_tokens.weight");
    if (embedding == nullptr || !sameContents(reader, *head, *embedding)) {
      throw ConversionError(fmt::format(
          "{}: the output projection differs from the token embedding; only checkpoints whose "
          "logits reuse the embedding can be converted",
          weightsFile.string()));
    }
  }

  const auto mel = folder / "MelSpectrogram.mlmodelc";
  const auto encoder = folder / "AudioEncoder.mlmodelc";
  const auto decoder = folder / "TextDecoder.mlmodelc";
  // The staging folder is new, so each of these model folders is created empty.
  for (const auto& model : {mel, encoder, decoder}) fs::create_directory(model);

  writeText(mel / "model.json",
            LogMelSpectrogramModel::manifest(samples, dims.melBins, storage).dump(2));

  // Each network's weights are written directly into its model folder under kWeightsName, the same
  // name its manifest records.
  if (writePart(source, reader, "model.encoder.", encoder / kWeightsName, options) == 0) {
    throw ConversionError(fmt::format("{}: no \"model.encoder.\" tensors",
                                      (checkpoint / "model.safetensors").string()));
  }
  auto encoderManifest = manifest(
      "whisper-encoder",
      json::array(
          {arrayFeature("melspectrogram_features", storage, {1, dims.melBins, 1, melFrames})}),
      json::array({arrayFeature("encoder_output_embeds", storage, {1, dims.width, 1, frames})}));
  encoderManifest["whisper-encoder"] = {
      {"weights", kWeightsName}, {"layers", dims.encoderLayers}, {"heads", dims.encoderHeads}};
  writeText(encoder / "model.json", encoderManifest.dump(2));

  if (writePart(source, reader, "model.decoder.", decoder / kWeightsName, options) == 0) {
    throw ConversionError(fmt::format("{}: no \"model.decoder.\" tensors",
                                      (checkpoint / "model.safetensors").string()));
  }
  auto decoderManifest = manifest(
      "whisper-decoder",
      json::array({arrayFeature("input_ids", DataType::int32, {1}),
                   arrayFeature("cache_length", DataType::int32, {1}),
                   arrayFeature("key_cache", storage, {1, cacheWidth, 1, cacheLength}),
                   arrayFeature("value_cache", storage, {1, cacheWidth, 1, cacheLength}),
                   arrayFeature("kv_cache_update_mask", DataType::int32, {1, cacheLength}),
                   arrayFeature("encoder_output_embeds", storage, {1, dims.width, 1, frames}),
                   arrayFeature("decoder_key_padding_mask", storage, {1, cacheLength})}),
      json::array({arrayFeature("logits", storage, {1, 1, dims.vocabulary}),
                   arrayFeature("key_cache_updates", storage, {1, cacheWidth, 1, 1}),
                   arrayFeature("value_cache_updates", storage, {1, cacheWidth, 1, 1}),
                   arrayFeature("alignment_heads_weights", storage, {1, frames})}));
  decoderManifest["whisper-decoder"] = {
      {"weights", kWeightsName}, {"layers", dims.decoderLayers}, {"heads", dims.decoderHeads}};
  // The array is copied as read; its pairs are not checked here.
  if (!alignmentHeads.is_null())
    decoderManifest["whisper-decoder"]["alignmentHeads"] = alignmentHeads;
  writeText(decoder / "model.json", decoderManifest.dump(2));

  if (!fs::is_regular_file(checkpoint / "tokenizer.json")) {
    throw ConversionError(
        fmt::format("{}: the checkpoint has no tokenizer.json", checkpoint.string()));
  }
  // This limit is 16u << 20, that is 16777216 bytes, checked before the file is copied.
  const auto tokenizerBytes = fs::file_size(checkpoint / "tokenizer.json");
  if (tokenizerBytes > kMaxTokenizerBytes) {
    throw ConversionError(fmt::format("{}: too large: {} bytes, a tokenizer has at most {}",
                                      (checkpoint / "tokenizer.json").string(), tokenizerBytes,
                                      kMaxTokenizerBytes));
  }
  for (const auto name : kCopiedFiles) {
    const auto file = checkpoint / name;
    // Files the checkpoint lacks are skipped. copy_file does not overwrite, which is why it relies
    // on the staging folder starting empty.
    if (fs::is_regular_file(file)) fs::copy_file(file, folder / name);
  }
  // The engine takes the tokenizer from the variant only with a configuration beside it, and
  // otherwise asks the hub; an empty one keeps the offline load local.
  if (!fs::exists(folder / "tokenizer_config.json"))
    writeText(folder / "tokenizer_config.json", "{}");

  // Both networks must load: this checks every tensor against the dimensions.
  const ModelConfiguration configuration{.computeThreads = 1};
  // A failed load propagates to convertCheckpoint, which removes the staging folder, so no partly
  // checked variant is left in place.
  Model::load(encoder, configuration);
  Model::load(decoder, configuration);
}

}  // namespace

// Adds each encoder and decoder tensor's written size to a fixed 8 MiB allowance for every other
// file. The mel stage contributes no weights here.
std::uint64_t convertedVariantBytes(const fs::path& weightsFile, const ConversionOptions& options) {
  // Manifests, the tokenizer and configuration files.
  constexpr std::uint64_t kOtherFiles = 8u << 20;
  try {
    const auto source = SafetensorsFile::open(weightsFile);
    std::uint64_t total = kOtherFiles;
    for (const auto prefix : {"model.encoder.", "model.decoder."}) {
      for (const auto& tensor : partTensors(source, prefix, options)) total += writtenBytes(tensor);
    }
    return total;
  } catch (const ModelError& error) {
    // SafetensorsFile::open reports header faults as ModelError, and this rethrows them as the
    // ConversionError callers expect.
    throw ConversionError(error.what());
  }
}

void convertCheckpoint(const fs::path& checkpoint, const fs::path& variant,
                       const ConversionOptions& options) {
  if (!fs::is_directory(checkpoint)) {
    throw ConversionError(fmt::format("{}: not a checkpoint folder", checkpoint.string()));
  }
  std::error_code error;
  // symlink_status is used so that a dangling link also counts as existing and is never replaced.
  if (fs::exists(fs::symlink_status(variant, error))) {
    throw ConversionError(fmt::format("{}: already exists", variant.string()));
  }
  // A path ending in a separator has no filename and is rejected. A bare name has an empty parent,
  // which means the current folder.
  if (!variant.has_filename() ||
      !fs::is_directory(variant.parent_path().empty() ? fs::path(".") : variant.parent_path())) {
    throw ConversionError(fmt::format("{}: its parent folder does not exist", variant.string()));
  }
  const auto staging = stagingFolder(variant);
  try {
    buildVariant(checkpoint, staging, options);
    // The rename happens only after buildVariant, including both loads, has returned. Until then
    // the variant path stays absent.
    fs::rename(staging, variant);
  } catch (const ModelError& failure) {
    // Removal errors are ignored, so the original failure is the one reported.
    fs::remove_all(staging, error);
    throw ConversionError(failure.what());
  } catch (const fs::filesystem_error& failure) {
    fs::remove_all(staging, error);
    throw ConversionError(failure.what());
  } catch (...) {
    // Errors that are already ConversionError, and any others, are rethrown unchanged after the
    // cleanup.
    fs::remove_all(staging, error);
    throw;
  }
}

}  // namespace platform::ml
