#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/dazivizi/core/text/Tokenizer.h"
#include "engine/dazivizi/core/text/WhisperTokenizer.h"

namespace dazivizi {

// The engine's tokenizer over a loaded vocabulary: forwards encoding, decoding and look-ups, and
// adds the special-token ids, the language-token ids and the cutting of tokens into words.
// Immutable after construction, so it may be shared between threads.
class WhisperTokenizerWrapper : public WhisperTokenizer {
 public:
  static constexpr std::int64_t defaultEndToken = 50257;
  static constexpr std::int64_t defaultEnglishToken = 50259;
  static constexpr std::int64_t defaultNoSpeechToken = 50362;
  static constexpr std::int64_t defaultNoTimestampsToken = 50363;
  static constexpr std::int64_t defaultSpecialTokenBegin = 50257;
  static constexpr std::int64_t defaultStartOfPreviousToken = 50361;
  static constexpr std::int64_t defaultStartOfTranscriptToken = 50258;
  static constexpr std::int64_t defaultTimeTokenBegin = 50364;
  static constexpr std::int64_t defaultTranscribeToken = 50359;
  static constexpr std::int64_t defaultTranslateToken = 50358;
  static constexpr std::int64_t defaultWhitespaceToken = 220;

  // Looks every special text up in the vocabulary (a missing one takes its default id) and
  // gathers the language tokens above `specialTokenBegin`. Never fails.
  WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer,
                          std::optional<std::filesystem::path> tokenizerFolder = std::nullopt);

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::string decode(const std::vector<std::int64_t>& tokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;
  const SpecialTokens& specialTokens() const override { return specialTokens_; }
  const std::set<std::int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }

  // Texts whose dominant language writes no spaces between words (Chinese, Japanese, Thai, Lao,
  // Burmese, Cantonese) are cut at whole characters; every other text into space-led words, a
  // lone punctuation character starting a word of its own.
  WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const override;

  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

  // The language code of a text's dominant script, where that script names one language
  // ("zh", "ja", "ko", "th", "lo", "my", ...); none for mixed, Latin or letterless text.
  static std::optional<std::string> dominantLanguage(std::string_view text);

 private:
  WordTokens splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const;
  WordTokens splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const;

  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  SpecialTokens specialTokens_;
  std::set<std::int64_t> allLanguageTokens_;
};

}  // namespace dazivizi
