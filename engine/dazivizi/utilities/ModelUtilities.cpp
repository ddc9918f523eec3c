/*
 * Maps decoder and encoder sizes to model variants and a repository's file paths to ordered model
 * folder names. It also loads a variant's BPE tokenizer. loadTokenizer searches local folders for
 * tokenizer.json, reads it with its tokenizer_config.json through a size-capped file reader, and
 * on any local miss or error takes a hub snapshot instead. The free functions at the end forward
 * to ModelUtilities.
 */
#include "engine/dazivizi/utilities/ModelUtilities.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "platform/hub/HubApi.h"
#include "platform/tokenizers/BpeTokenizer.h"

namespace dazivizi {

namespace {

// Decoder vocabulary sizes that identify the English-only, multilingual and large-v3 families.
constexpr std::int64_t kEnglishVocabulary = 51864;
constexpr std::int64_t kMultilingualVocabulary = 51865;
constexpr std::int64_t kLargeV3Vocabulary = 51866;

// The position of the first variant description that `name` contains; one past the last when
// none does.
std::size_t basePosition(const std::string& name) {
  // The first description contained in the name wins. The order of allModelVariants therefore
  // decides when one description is a substring of another.
  for (std::size_t i = 0; i < allModelVariants.size(); ++i) {
    if (name.find(description(allModelVariants[i])) != std::string::npos) return i;
  }
  return allModelVariants.size();
}

}  // namespace

std::string ModelUtilities::tokenizerNameForVariant(ModelVariant variant) {
  return "openai/whisper-" + std::string(description(variant));
}

bool ModelUtilities::isModelMultilingual(std::optional<std::int64_t> logitsDim) {
  // A missing or unknown size counts as multilingual; only exactly 51864 is English-only.
  return !(logitsDim && *logitsDim == kEnglishVocabulary);
}

std::optional<ModelVariant> ModelUtilities::variantForDimensions(std::int64_t logitsDim,
                                                                 std::int64_t encoderDim) {
  // Within a known vocabulary, an unmatched encoder width falls back to base. For example, 51865
  // with 768 gives small, and 51865 with 640 gives base.
  switch (logitsDim) {
    case kMultilingualVocabulary:
      switch (encoderDim) {
        case 384:
          return ModelVariant::tiny;
        case 512:
          return ModelVariant::base;
        case 768:
          return ModelVariant::small;
        case 1024:
          return ModelVariant::medium;
        case 1280:
          return ModelVariant::largev2;
        default:
          return ModelVariant::base;
      }
    case kEnglishVocabulary:
      // The English-only family has no 1280 case, so 51864 with 1280 gives baseEn.
      switch (encoderDim) {
        case 384:
          return ModelVariant::tinyEn;
        case 512:
          return ModelVariant::baseEn;
        case 768:
          return ModelVariant::smallEn;
        case 1024:
          return ModelVariant::mediumEn;
        default:
          return ModelVariant::baseEn;
      }
    case kLargeV3Vocabulary:
      // For large-v3 the vocabulary alone decides, and the encoder width is not checked.
      return ModelVariant::largev3;
    default:
      return std::nullopt;
  }
}

ModelVariant ModelUtilities::detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
  if (const auto variant = variantForDimensions(logitsDim, encoderDim)) return *variant;
  // variantForDimensions gives none only for an unknown vocabulary size, so that size is the only
  // one named.
  deriviz::Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                          ", defaulting to base variant");
  return ModelVariant::base;
}

std::vector<std::string> ModelUtilities::formatModelFiles(
    const std::vector<std::string>& modelFiles) {
  std::vector<std::string> tokens;
  for (const ModelVariant variant : allModelVariants) {
    std::string token(description(variant));
    // Non-large descriptions get a trailing slash so they match only where the folder component
    // ends right after the size word. Large ones stay bare, so a folder name that continues past
    // the size word still matches.
    if (token.find("large") == std::string::npos) token += "/";
    tokens.push_back(std::move(token));
  }
  std::vector<std::string> folders;
  for (const auto& file : modelFiles) {
    const auto slash = file.find('/');
    // Only the first path component is kept, with a slash added so it can meet the slash-ended
    // tokens. "x/a/b" is tested as "x/".
    std::string item = (slash == std::string::npos ? file : file.substr(0, slash)) + "/";
    const bool known = std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
      return item.find(token) != std::string::npos;
    });
    if (known) folders.push_back(std::move(item));
  }
  std::vector<std::string> names;
  for (const auto& folder : deriviz::orderedSet(folders)) {
    names.push_back(deriviz::trimmingFromEnd(folder, "/", 1));
  }
  // Names are sorted by the position of their first matching variant in allModelVariants, then by
  // byte order. The sort is stable, so equal names keep their order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::size_t baseA = basePosition(a);
    const std::size_t baseB = basePosition(b);
    if (baseA != baseB) return baseA < baseB;
    return a < b;
  });
  return names;
}

namespace {

std::string readTextFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // The size cap is tested before anything is read, so an oversized file fails without being
  // loaded. When the size cannot be read, the open below decides.
  if (!error && size > platform::tokenizers::BpeTokenizer::kMaxDocumentBytes) {
    throw platform::tokenizers::TokenizerError(
        fmt::format("{} is too large: {} bytes, a tokenizer has at most {}", path.string(), size,
                    platform::tokenizers::BpeTokenizer::kMaxDocumentBytes));
  }
  // The file is read in binary mode, so the bytes reach the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw platform::tokenizers::TokenizerError("Unable to read " + path.string());
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The tokenizer configuration of a local folder: none when it has no "tokenizer_config.json";
// throws when the file cannot be read or is not a configuration.
std::optional<platform::tokenizers::TokenizerConfig> localTokenizerConfig(
    const std::filesystem::path& folder) {
  const auto path = folder / "tokenizer_config.json";
  std::error_code error;
  // An error from exists counts as absent, giving none instead of throwing.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  const auto text = readTextFile(path);
  return platform::tokenizers::TokenizerConfig::parse(text);
}

}  // namespace

LoadedTokenizer ModelUtilities::loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession,
    std::string_view endpoint, std::stop_token stop) {
  const std::string repoId = tokenizerNameForVariant(variant);
  // When tokenizerFolder is given, the hub is rooted there, and its local folder for the
  // repository is searched first.
  const platform::hub::HubApi hub({.downloadBase = tokenizerFolder,
                                   .token = std::nullopt,
                                   .endpoint = std::string(endpoint),
                                   .useBackgroundSession = useBackgroundSession});
  const std::filesystem::path hubFolder = hub.localRepoLocation(repoId);

  // Search order is the hub folder, then tokenizerFolder, then the extra paths in their given
  // order. The first folder holding tokenizer.json is the only one tried locally, so if it fails
  // to load, the rest are skipped and the hub is used.
  std::vector<std::filesystem::path> searchPaths = {hubFolder};
  if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);
  searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

  std::optional<std::filesystem::path> found;
  for (const auto& folder : searchPaths) {
    const auto file = folder / "tokenizer.json";
    std::error_code error;
    const bool exists = std::filesystem::exists(file, error);
    Logging::debug(
        {"Checking for local tokenizer at ", file.string(), " - ", exists ? "found" : "not found"},
        "");
    if (exists) {
      found = folder;
      Logging::debug({"Found local tokenizer at ", folder.string()}, "");
      break;
    }
  }
  if (!found) Logging::debug("No tokenizer found in any local search paths");

  if (found) {
    try {
      const auto config = localTokenizerConfig(*found);
      // A folder with tokenizer.json but no tokenizer_config.json is not loaded locally, and
      // control falls through to the hub fetch.
      if (!config) {
        Logging::debug("Tokenizer configuration not found in local config");
      } else {
        const std::string data = readTextFile(*found / "tokenizer.json");
        auto tokenizer = platform::tokenizers::BpeTokenizer::fromJson(data, *config);
        Logging::debug({"Loading tokenizer from ", found->string()}, "");
        return LoadedTokenizer{std::move(tokenizer), *found};
      }
    } catch (const std::exception& error) {
      // Any std::exception from reading or parsing is logged and swallowed, so the hub fetch runs
      // instead.
      Logging::debug({"Error loading local tokenizer: ", error.what()}, "");
    }
  }

  Logging::debug({"Downloading tokenizer from Hub at ", "file://" + hubFolder.string() + "/"}, "");
  // Only the two tokenizer files are fetched, at revision "main". Errors and cancellation through
  // `stop` reach the caller.
  const auto folder =
      hub.snapshot(repoId, {"tokenizer.json", "tokenizer_config.json"}, "main", {}, stop);
  return LoadedTokenizer{platform::tokenizers::BpeTokenizer::fromFolder(folder), folder};
}

ModelSupport ModelUtilities::modelSupport(std::string_view deviceName,
                                          const std::optional<ModelSupportConfig>& config) {
  // A given config is used alone; the built-in fallback is consulted only when none is passed.
  if (config) return config->modelSupport(deviceName);
  return Constants::fallbackModelSupportConfig().modelSupport(deviceName);
}

LoadedTokenizer loadTokenizer(ModelVariant variant,
                              const std::optional<std::filesystem::path>& tokenizerFolder,
                              bool useBackgroundSession) {
  // Uses no extra search paths, the default endpoint and no stop token.
  return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}

ModelSupport modelSupport(std::string_view deviceName,
                          const std::optional<ModelSupportConfig>& config) {
  return ModelUtilities::modelSupport(deviceName, config);
}

DefaultAndDisabledModels defaultAndDisabledModels(std::string_view deviceName,
                                                  const std::optional<ModelSupportConfig>& config) {
  auto support = ModelUtilities::modelSupport(deviceName, config);
  // Only the default model and the disabled list are kept from the support record.
  return {std::move(support.defaultModel), std::move(support.disabled)};
}

std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view named) {
  // detectModelURL is inherited from deriviz::ModelUtilities; this forwards to it.
  return ModelUtilities::detectModelURL(folder, named);
}

}  // namespace dazivizi
