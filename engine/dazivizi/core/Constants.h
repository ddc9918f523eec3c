#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dazivizi {

struct ModelSupportConfig;

// The fixed values that the engine's stages share. Tables are built once, on first use, from any
// thread.
class Constants {
 public:
  Constants() = delete;

  struct Logging {
    // The subsystem of the engine's per-component loggers and signposters.
    static constexpr std::string_view subsystem = "com.deriviz.dazivizi";
  };

  // The bracket characters of special tokens, trimmed from token texts.
  static constexpr std::string_view specialTokenCharacters = "<|>";
  // The length of the decoder's token context.
  static constexpr std::int64_t maxTokenContext = 224;
  static constexpr std::string_view defaultLanguageCode = "en";
  // Thirty seconds at 44100 frames per second: the largest block read from an audio file.
  static constexpr std::uint32_t defaultAudioReadFrameSize = 1'323'000;
  // Thirty seconds at 16000 samples per second: the window length when the feature extractor
  // reports none.
  static constexpr std::int64_t defaultWindowSamples = 480'000;
  // Merged into the following word by the word timings.
  static constexpr std::string_view defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
  // Merged into the preceding word by the word timings.
  static constexpr std::string_view defaultAppendPunctuations =
      "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
  static constexpr std::string_view defaultRemoteConfigName = "config.json";
  // The public model hub that serves the model and tokenizer repositories.
  static constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";
  // The built-in model-support table, used when a repository has none or it cannot be had; and
  // every model it supports, in first-seen order. Defined with ModelSupportConfig.
  static const ModelSupportConfig& fallbackModelSupportConfig();
  static const std::vector<std::string>& knownModels();

  // Language name (lower-case English, and aliases) to language code.
  static const std::map<std::string, std::string>& languages();
  // Every code of `languages()`.
  static const std::set<std::string>& languageCodes();
};

}  // namespace dazivizi
