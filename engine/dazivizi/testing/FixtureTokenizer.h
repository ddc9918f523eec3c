#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dazivizi/core/text/Tokenizer.h"
#include "engine/dazivizi/core/text/WhisperTokenizerWrapper.h"

namespace dazivizi::testing {

// A vocabulary given as a list of token texts (the id is the position). Decoding joins the
// tokens' bytes and turns invalid UTF-8 into U+FFFD, as byte-level vocabularies do; encoding
// takes the longest matching text token at each point.
class FixtureTokenizer final : public Tokenizer {
 public:
  explicit FixtureTokenizer(std::vector<std::string> vocabulary);

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::string decode(const std::vector<std::int64_t>& tokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;

  std::int64_t size() const { return static_cast<std::int64_t>(vocabulary_.size()); }

 private:
  std::vector<std::string> vocabulary_;
  std::unordered_map<std::string, std::int64_t> ids_;
  std::size_t longestText_ = 0;
};

// A small multilingual vocabulary of 81 tokens, laid out like the real one: text, then the
// special tokens, then 30 timestamps from 0.00 s to 0.58 s.
namespace small {
inline constexpr std::int64_t space = 0, hello = 1, world = 2, comma = 3, period = 4, ellipsis = 5,
                              Hello = 6, niFirstBytes = 7, niLastByte = 8, hao = 9,
                              invalidByte = 10, the = 11, letterA = 12;
inline constexpr std::int64_t endOfText = 40, startOfTranscript = 41, english = 42, spanish = 43,
                              chinese = 44, french = 45, translate = 46, transcribe = 47,
                              startOfPrevious = 48, noSpeech = 49, noTimestamps = 50,
                              timeBegin = 51, vocabularySize = 81;
// The timestamp token of `hundredths` hundredths of a second (even values only).
constexpr std::int64_t time(int hundredths) {
  return timeBegin + hundredths / 2;
}
std::vector<std::string> vocabulary();
}  // namespace small

std::shared_ptr<const WhisperTokenizerWrapper> smallTokenizer();

// The real vocabulary's size and special ids (51865 tokens, the end token at 50257, timestamps
// from 50364), with made-up text tokens: for costs and id arithmetic at full scale.
std::shared_ptr<const WhisperTokenizerWrapper> whisperSizedTokenizer();

}  // namespace dazivizi::testing
