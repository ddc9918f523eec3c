#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/ModelVariant.h"
#include "engine/deriviz-core/ModelUtilities.h"

namespace dazivizi {

// The core's model helpers plus the engine's: variants from model sizes, tokenizer repository
// names and model folder names.
struct ModelUtilities : deriviz::ModelUtilities {
  ModelUtilities() = delete;

  // "openai/whisper-" followed by the variant's description.
  static std::string tokenizerNameForVariant(ModelVariant variant);

  // False exactly for the English-only vocabulary size 51864.
  static bool isModelMultilingual(std::optional<std::int64_t> logitsDim);

  // The variant of a decoder vocabulary size and an encoder width; none for an unrecognised
  // vocabulary size.
  static std::optional<ModelVariant> variantForDimensions(std::int64_t logitsDim,
                                                          std::int64_t encoderDim);
  // As variantForDimensions; an unrecognised vocabulary size is logged as an error and gives
  // base.
  static ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);

  // The model folder names of a repository's file paths: the first path components that contain
  // a variant's size word (followed by "/" except for the large sizes), once each, sorted by
  // size family and then by name.
  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);
};

}  // namespace dazivizi
