/*
 * Wraps a loaded Tokenizer: encoding, decoding and id look-ups are forwarded to it, while the
 * constructor resolves the special-token ids and the language-token ids once and keeps them.
 * splitToWordTokens decodes the text tokens, guesses a language from the dominant script with
 * dominantLanguage, and then cuts the tokens in one of two ways. One way is at grapheme clusters
 * (splitTokensOnUnicode); the other is into space-led words built on top of those clusters
 * (splitTokensOnSpaces). The ICU helpers below do the character work: characters splits text into
 * grapheme clusters, scalars splits it into code points with U+FFFD for ill-formed bytes, and
 * isLonePunctuation tests one piece.
 */
#include "engine/dazivizi/core/text/WhisperTokenizerWrapper.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "engine/dazivizi/core/Constants.h"

namespace dazivizi {

namespace {

// Decoding turns an incomplete byte sequence into this character, so its presence in a partial
// decode marks a token that may need the tokens after it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> result;
  if (text.empty()) return result;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU cannot build the iterator, or below cannot open the text, the whole text comes back as
  // a single cluster instead of an error.
  if (U_FAILURE(status)) {
    result.emplace_back(text);
    return result;
  }
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    result.emplace_back(text);
    return result;
  }
  breaks->setText(utext, status);
  // Each cluster is the byte range between consecutive boundaries; a UTF-8 UText reports byte
  // offsets into text.
  std::int32_t start = breaks->first();
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    result.emplace_back(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(utext);
  return result;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> result;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence and still advances i past it, so
    // the loop always ends; such bytes become U+FFFD.
    result.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return result;
}

// Whether the piece, spaces (Zs) and tabs trimmed, is exactly one punctuation scalar.
bool isLonePunctuation(std::string_view text) {
  auto values = scalars(text);
  const auto blank = [](char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
  };
  std::size_t first = 0;
  std::size_t last = values.size();
  while (first < last && blank(values[first])) ++first;
  while (last > first && blank(values[last - 1])) --last;
  // Example: " ," trims to the single scalar ',' and counts; " ..." leaves three scalars and does
  // not; an all-blank piece leaves zero.
  return last - first == 1 && u_ispunct(static_cast<UChar32>(values[first]));
}

}  // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> folder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(folder)) {
  // Any text missing from the vocabulary falls back to its default id, so construction does not
  // depend on the vocabulary holding every special text.
  const auto id = [this](std::string_view text, std::int64_t fallback) {
    return tokenizer_->convertTokenToId(text).value_or(fallback);
  };
  // specialTokenBegin is the id of <|endoftext|>; the rest of this class treats every id below it
  // as ordinary text.
  specialTokens_ = SpecialTokens{
      .endToken = id("<|endoftext|>", defaultEndToken),
      .englishToken = id("<|en|>", defaultEnglishToken),
      .noSpeechToken = id("<|nospeech|>", defaultNoSpeechToken),
      .noTimestampsToken = id("<|notimestamps|>", defaultNoTimestampsToken),
      .specialTokenBegin = id("<|endoftext|>", defaultSpecialTokenBegin),
      .startOfPreviousToken = id("<|startofprev|>", defaultStartOfPreviousToken),
      .startOfTranscriptToken = id("<|startoftranscript|>", defaultStartOfTranscriptToken),
      .timeTokenBegin = id("<|0.00|>", defaultTimeTokenBegin),
      .transcribeToken = id("<|transcribe|>", defaultTranscribeToken),
      .translateToken = id("<|translate|>", defaultTranslateToken),
      .whitespaceToken = id(" ", defaultWhitespaceToken),
  };
  for (const auto& [name, code] : Constants::languages()) {
    const auto token = tokenizer_->convertTokenToId("<|" + code + "|>");
    // Only codes present as <|code|> with an id above <|endoftext|> are kept, so a vocabulary
    // without language tokens leaves the set empty.
    if (token && *token > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*token);
  }
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(std::string_view text) const {
  return tokenizer_->encode(text);
}

std::string WhisperTokenizerWrapper::decode(const std::vector<std::int64_t>& tokens) const {
  return tokenizer_->decode(tokens);
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(
    std::string_view token) const {
  return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const {
  return tokenizer_->convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(
    const std::vector<std::int64_t>& tokenIds) const {
  std::vector<std::int64_t> textTokens;
  for (const auto token : tokenIds) {
    // Special and timestamp tokens are kept out of the language guess but stay in tokenIds for the
    // split itself.
    if (token < specialTokens_.specialTokenBegin) textTokens.push_back(token);
  }
  static const std::array<std::string_view, 6> kUnspaced = {"zh", "ja", "th", "lo", "my", "yue"};
  const auto language = dominantLanguage(decode(textTokens));
  // Korean, Latin-script text and text with no guess at all fall through to the space-based split.
  if (language && std::find(kUnspaced.begin(), kUnspaced.end(), *language) != kUnspaced.end()) {
    return splitTokensOnUnicode(tokenIds);
  }
  return splitTokensOnSpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(
    const std::vector<std::int64_t>& tokens) const {
  // The whole sequence decoded once, as clusters, is the reference for telling a genuine U+FFFD
  // from one caused by a token cut mid-character.
  const auto fullText = characters(decode(tokens));
  WordTokens result;
  std::vector<std::int64_t> current;
  std::size_t offset = 0;
  for (const auto token : tokens) {
    current.push_back(token);
    const std::string text = decode(current);
    const auto pieceCharacters = characters(text);
    std::size_t replacementAt = pieceCharacters.size();
    for (std::size_t i = 0; i < pieceCharacters.size(); ++i) {
      if (pieceCharacters[i].find(kReplacement) != std::string::npos) {
        replacementAt = i;
        break;
      }
    }
    // A piece is closed when it has no U+FFFD, or when its first U+FFFD sits at a cluster that is
    // exactly U+FFFD in the full text too. Example with the small vocabulary: [niFirstBytes] alone
    // decodes to U+FFFD where the full text has 你, so it waits; [niFirstBytes, niLastByte] decodes
    // to 你 and is emitted, offset becoming 1. invalidByte is U+FFFD in both and is emitted alone.
    const bool complete = replacementAt == pieceCharacters.size() ||
                          (offset + replacementAt < fullText.size() &&
                           fullText[offset + replacementAt] == kReplacement);
    if (complete) {
      result.words.push_back(text);
      result.wordTokens.push_back(std::move(current));
      current.clear();
      // offset counts the clusters already emitted, which indexes fullText for the next piece.
      offset += pieceCharacters.size();
    }
  }
  return result;
}

WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(
    const std::vector<std::int64_t>& tokens) const {
  const WordTokens pieces = splitTokensOnUnicode(tokens);
  WordTokens result;
  for (std::size_t i = 0; i < pieces.words.size(); ++i) {
    const std::string& text = pieces.words[i];
    const auto& pieceTokens = pieces.wordTokens[i];
    // Each piece holds at least one token, so front() is valid; a piece starting with a special or
    // timestamp token always opens its own word.
    const bool special = pieceTokens.front() >= specialTokens_.specialTokenBegin;
    const bool startsWithSpace = text.starts_with(' ');
    // Any other piece not led by a space is glued to the previous word. Example: [hello, comma,
    // world] gives " hello", ",", " world"; [the, letterA] gives the single word " thea".
    if (special || startsWithSpace || isLonePunctuation(text) || result.words.empty()) {
      result.words.push_back(text);
      result.wordTokens.push_back(pieceTokens);
    } else {
      result.words.back() += text;
      result.wordTokens.back().insert(result.wordTokens.back().end(), pieceTokens.begin(),
                                      pieceTokens.end());
    }
  }
  return result;
}

std::optional<std::string> WhisperTokenizerWrapper::dominantLanguage(std::string_view text) {
  // Scripts that, on their own, name the language written in them.
  static const std::map<UScriptCode, std::string_view> kLanguageOfScript = {
      {USCRIPT_HAN, "zh"},      {USCRIPT_HIRAGANA, "ja"}, {USCRIPT_KATAKANA, "ja"},
      {USCRIPT_HANGUL, "ko"},   {USCRIPT_THAI, "th"},     {USCRIPT_LAO, "lo"},
      {USCRIPT_MYANMAR, "my"},  {USCRIPT_GREEK, "el"},    {USCRIPT_HEBREW, "he"},
      {USCRIPT_ARMENIAN, "hy"}, {USCRIPT_GEORGIAN, "ka"}, {USCRIPT_KHMER, "km"},
      {USCRIPT_TIBETAN, "bo"},  {USCRIPT_SINHALA, "si"},  {USCRIPT_TAMIL, "ta"},
      {USCRIPT_TELUGU, "te"},   {USCRIPT_KANNADA, "kn"},  {USCRIPT_MALAYALAM, "ml"},
      {USCRIPT_GUJARATI, "gu"}, {USCRIPT_GURMUKHI, "pa"}, {USCRIPT_ETHIOPIC, "am"},
  };
  std::map<UScriptCode, int> letters;
  bool kana = false;
  for (const char32_t c : scalars(text)) {
    if (!u_isalpha(static_cast<UChar32>(c))) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) continue;
    kana = kana || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA;
    ++letters[script];
  }
  if (letters.empty()) return std::nullopt;
  // Ties keep the entry that comes first in script-code order, since only a strictly larger count
  // replaces best.
  auto best = letters.begin();
  for (auto it = letters.begin(); it != letters.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  // Japanese writes most words in Han characters between its kana.
  if (best->first == USCRIPT_HAN && kana) return "ja";
  const auto found = kLanguageOfScript.find(best->first);
  // Scripts outside the table, Latin and Cyrillic among them, give no language.
  if (found == kLanguageOfScript.end()) return std::nullopt;
  return std::string(found->second);
}

}  // namespace dazivizi
