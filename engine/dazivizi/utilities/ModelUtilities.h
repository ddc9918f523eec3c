#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelSupport.h"
#include "engine/dazivizi/core/ModelVariant.h"
#include "engine/deriviz-core/ModelUtilities.h"
#include "platform/tokenizers/BpeTokenizer.h"

namespace dazivizi {

// A tokenizer as the tokenizer files give it, and the folder it was read from. The engine wraps
// it into its WhisperTokenizer (special tokens, language tokens, words).
struct LoadedTokenizer {
  std::shared_ptr<const platform::tokenizers::BpeTokenizer> tokenizer;
  std::filesystem::path folder;
};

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

  // The variant's tokenizer: from the first of the hub folder of its tokenizer repository (under
  // `tokenizerFolder`, or the data folder when absent), `tokenizerFolder` itself and
  // `additionalSearchPaths` that holds "tokenizer.json" and reads, else fetched from the hub at
  // `endpoint` into the hub folder. Only the fetch's errors reach the caller (HubError,
  // TokenizerError, CancellationError); local failures are logged and fall through to the hub.
  static LoadedTokenizer loadTokenizer(
      ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
      const std::vector<std::filesystem::path>& additionalSearchPaths = {},
      bool useBackgroundSession = false,
      std::string_view endpoint = Constants::defaultRemoteEndpoint, std::stop_token stop = {});

  // The support of `deviceName` in `config`, or in the built-in table when none is given.
  static ModelSupport modelSupport(std::string_view deviceName,
                                   const std::optional<ModelSupportConfig>& config);
};

// Module-level forms of the helpers above.
LoadedTokenizer loadTokenizer(ModelVariant variant,
                              const std::optional<std::filesystem::path>& tokenizerFolder,
                              bool useBackgroundSession = false);
ModelSupport modelSupport(std::string_view deviceName,
                          const std::optional<ModelSupportConfig>& config);
// The default model and the disabled models of `deviceName`.
struct DefaultAndDisabledModels {
  std::string defaultModel;
  std::vector<std::string> disabled;
};
DefaultAndDisabledModels defaultAndDisabledModels(std::string_view deviceName,
                                                  const std::optional<ModelSupportConfig>& config);
std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view named);

}  // namespace dazivizi
