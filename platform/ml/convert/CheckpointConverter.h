#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/ml/DataType.h"
#include "platform/ml/LogMelSpectrogramModel.h"

namespace platform::ml {

// A checkpoint that cannot be converted; the message says why, for the user.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConversionOptions {
  // Element type of the arrays between the stages: the mel features, the encoder output, the
  // decoder's caches, logits and alignment weights. The engine's caches are float16. With
  // float16 the weights are written in float16 too; with float32 they stay as the checkpoint
  // stores them, for checking the networks against a reference.
  DataType storage = DataType::float16;
};

// Turns a checkpoint folder of the public layout (config.json, model.safetensors with
// "model.encoder.*" and "model.decoder.*" tensors, optional generation_config.json, the tokenizer
// files) into a variant folder the model loader reads: MelSpectrogram.mlmodelc,
// AudioEncoder.mlmodelc and TextDecoder.mlmodelc (manifests and weights) and the tokenizer files,
// with an empty "tokenizer_config.json" where the checkpoint has none, so the engine loads the
// variant's own tokenizer from the folder.
// The weights are streamed a slice at a time, so the conversion holds no tensor whole: beside
// the check that both networks load, it needs about kConversionBufferBytes.
// A real network has no exact context prefill, so no prefill model is written. The variant is
// built beside `variant` and moved into place only when both networks load; an existing
// `variant` is never touched. Throws ConversionError.
void convertCheckpoint(const std::filesystem::path& checkpoint,
                       const std::filesystem::path& variant, const ConversionOptions& options = {});

// The bytes the converted variant takes on disk, from the checkpoint's weights file alone (its
// header is read, no tensor). Throws ConversionError.
std::uint64_t convertedVariantBytes(const std::filesystem::path& weightsFile,
                                    const ConversionOptions& options = {});

// The kind the mel stage's manifest names.
inline constexpr std::string_view kMelSpectrogramKind = LogMelSpectrogramModel::kKind;
// Cache positions of the converted decoder: the engine decodes at most this many tokens.
inline constexpr std::int64_t kDecoderCacheLength = 224;
// The slice of a tensor read, converted and written at a time.
inline constexpr std::size_t kConversionBufferBytes = 4u << 20;

}  // namespace platform::ml
