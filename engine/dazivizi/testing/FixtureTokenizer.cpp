/*
 * Implements a test tokenizer over a list of token texts, where an id is the position in the list,
 * plus two ready-made wrapped vocabularies. Encoding is a greedy longest match over the
 * non-special texts. Decoding concatenates raw bytes and then re-validates them as UTF-8, so a
 * multi-byte character split across tokens surfaces as U+FFFD.
 */
#include "engine/dazivizi/testing/FixtureTokenizer.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "engine/dazivizi/core/Constants.h"

namespace dazivizi::testing {

FixtureTokenizer::FixtureTokenizer(std::vector<std::string> vocabulary)
    : vocabulary_(std::move(vocabulary)) {
  for (std::size_t id = 0; id < vocabulary_.size(); ++id) {
    // emplace does not overwrite, so for a duplicate text the lowest id wins. Texts starting with
    // <| are left out of longestText_ because encode never matches them.
    ids_.emplace(vocabulary_[id], static_cast<std::int64_t>(id));
    if (!vocabulary_[id].starts_with("<|")) {
      longestText_ = std::max(longestText_, vocabulary_[id].size());
    }
  }
}

std::vector<std::int64_t> FixtureTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    // Example with the small vocabulary, whose longest text is 6 bytes: " hello," matches " hello"
    // (1) at 0, then "," (3) at 6.
    std::size_t length = std::min(longestText_, text.size() - at);
    for (; length > 0; --length) {
      const auto found = ids_.find(std::string(text.substr(at, length)));
      if (found != ids_.end() && !vocabulary_[found->second].starts_with("<|")) {
        tokens.push_back(found->second);
        break;
      }
    }
    at += length == 0 ? 1 : length;  // an unknown byte is dropped
  }
  return tokens;
}

std::string FixtureTokenizer::decode(const std::vector<std::int64_t>& tokens) const {
  std::string bytes;
  for (const auto token : tokens) {
    // Ids outside the vocabulary contribute no bytes.
    if (token >= 0 && token < size()) bytes += vocabulary_[static_cast<std::size_t>(token)];
  }
  std::string text;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    // Each sequence U8_NEXT rejects becomes one U+FFFD; valid characters are copied byte for byte.
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return text;
}

std::optional<std::int64_t> FixtureTokenizer::convertTokenToId(std::string_view token) const {
  const auto found = ids_.find(std::string(token));
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FixtureTokenizer::convertIdToToken(std::int64_t id) const {
  if (id < 0 || id >= size()) return std::nullopt;
  return vocabulary_[static_cast<std::size_t>(id)];
}

namespace small {

std::vector<std::string> vocabulary() {
  std::vector<std::string> texts = {" ",    " hello",       " world", ",",
                                    ".",    "...",          " Hello", "\xE4\xBD",
                                    "\xA0", "\xE5\xA5\xBD", "\xFF",   " the"};
  // Ids 12 to 37 are the letters and 38 and 39 the apostrophe and hyphen, so the special tokens
  // start at 40 and the 30 timestamps at 51, giving 81 texts.
  for (char letter = 'a'; letter <= 'z'; ++letter) texts.emplace_back(1, letter);
  texts.emplace_back("'");
  texts.emplace_back("-");
  for (const char* special :
       {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|es|>", "<|zh|>", "<|fr|>",
        "<|translate|>", "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"}) {
    texts.emplace_back(special);
  }
  // step * 0.02 formatted with two decimals yields <|0.00|>, <|0.02|> up to <|0.58|>.
  for (int step = 0; step < 30; ++step) texts.push_back(fmt::format("<|{:.2f}|>", step * 0.02));
  return texts;
}

}  // namespace small

std::shared_ptr<const WhisperTokenizerWrapper> smallTokenizer() {
  return std::make_shared<const WhisperTokenizerWrapper>(
      std::make_shared<const FixtureTokenizer>(small::vocabulary()));
}

std::shared_ptr<const WhisperTokenizerWrapper> whisperSizedTokenizer() {
  std::vector<std::string> texts;
  texts.reserve(51865);
  // Id 220 is the single space, so the wrapper's whitespace look-up lands on its default; every
  // other text token is a distinct made-up word.
  for (int id = 0; id < 50257; ++id) texts.push_back(id == 220 ? " " : fmt::format(" w{}", id));
  texts.emplace_back("<|endoftext|>");
  texts.emplace_back("<|startoftranscript|>");
  // The languages in the real vocabulary's order, then the task and marker tokens.
  static const char* kCodes[] = {
      "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
  for (const char* code : kCodes) texts.push_back(fmt::format("<|{}|>", code));
  for (const char* special : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                              "<|nospeech|>", "<|notimestamps|>"}) {
    texts.emplace_back(special);
  }
  // Counting on: the 99 language codes fill 50259 to 50357 and the six task and marker tokens
  // 50358 to 50363. The 1501 timestamps, <|0.00|> to <|30.00|>, fill 50364 to 51864. As a result
  // every special text the wrapper looks up resolves to its default id.
  for (int step = 0; step < 1501; ++step) texts.push_back(fmt::format("<|{:.2f}|>", step * 0.02));
  return std::make_shared<const WhisperTokenizerWrapper>(
      std::make_shared<const FixtureTokenizer>(std::move(texts)));
}

}  // namespace dazivizi::testing
