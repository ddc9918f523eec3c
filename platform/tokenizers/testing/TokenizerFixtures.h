#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::tokenizers::testing {

struct FixtureAddedToken {
  std::string content;
  bool special = true;
};

// A "tokenizer.json" document of a byte-level BPE tokenizer: the 256 byte tokens, the first
// `mergeCount` merges learned from `corpus`, then filler tokens ("<fillerN>") up to
// `vocabularySize` ids when it is larger, then the added tokens (ids after the vocabulary).
std::string makeTokenizerJson(const std::vector<std::string>& corpus, int mergeCount,
                              const std::vector<FixtureAddedToken>& addedTokens = {},
                              std::size_t vocabularySize = 0);

// Short texts in several scripts (Latin, Cyrillic, Greek, Arabic, Hebrew, Devanagari, CJK,
// Hangul, Thai, emoji), with digits, punctuation, contractions and odd white space.
std::vector<std::string> samplePhrases();
// A few hundred strings built from the phrases.
std::vector<std::string> sampleStrings();
// Deterministic mixed-script text of about `bytes` bytes, cut at a character boundary.
std::string mixedScriptText(std::size_t bytes);

}  // namespace platform::tokenizers::testing
