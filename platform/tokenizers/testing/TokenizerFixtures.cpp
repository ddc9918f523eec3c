/*
 * Builds synthetic byte-level BPE tokenizer documents and sample texts for tests.
 * makeTokenizerJson splits the corpus into space-led words written in the byte alphabet, learns
 * merges greedily from pair counts over those words, and numbers ids in order: 256 byte tokens,
 * merged tokens, optional filler tokens, then added tokens. samplePhrases is the fixed pool that
 * sampleStrings pairs up and mixedScriptText samples from.
 */
#include "platform/tokenizers/testing/TokenizerFixtures.h"

#include <map>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/BpeTokenizer.h"

namespace platform::tokenizers::testing {

namespace {

// Words with their leading space, as the byte-level split would roughly give them, written in
// the byte alphabet one symbol per byte.
std::vector<std::vector<std::string>> corpusWords(const std::vector<std::string>& corpus) {
  // Each space starts a new word unless the word is still empty, so "a  b" gives ["a"], [" "], ["
  // ", "b"] and a leading space stays with the word that follows it.
  std::vector<std::vector<std::string>> words;
  for (const auto& text : corpus) {
    std::vector<std::string> word;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == ' ' && !word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      word.push_back(byteLevelCharacter(static_cast<unsigned char>(c)));
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::string makeTokenizerJson(const std::vector<std::string>& corpus, int mergeCount,
                              const std::vector<FixtureAddedToken>& addedTokens,
                              std::size_t vocabularySize) {
  // A plain (sorted) object: insertion into an ordered one is linear, too slow for a vocabulary
  // padded to tens of thousands of tokens. Readers take the ids from the values.
  nlohmann::json vocab = nlohmann::json::object();
  // Byte values 0 to 255 take ids 0 to 255, so every merge and filler id starts at 256.
  int next = 0;
  for (unsigned value = 0; value < 256; ++value) {
    vocab[byteLevelCharacter(static_cast<unsigned char>(value))] = next++;
  }
  nlohmann::json merges = nlohmann::json::array();
  auto words = corpusWords(corpus);
  // Each round re-counts adjacent pairs over the words as merged so far, so the order of merges is
  // the order they are learned in.
  for (int round = 0; round < mergeCount; ++round) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& word : words) {
      for (std::size_t i = 0; i + 1 < word.size(); ++i) ++counts[{word[i], word[i + 1]}];
    }
    const std::pair<std::string, std::string>* best = nullptr;
    // Starting from 1 with a strict comparison means a pair seen only once is never merged, and a
    // tie goes to the pair met first in the map's key order, the lexicographically smallest.
    int bestCount = 1;
    for (const auto& [pair, count] : counts) {
      if (count > bestCount) {
        best = &pair;
        bestCount = count;
      }
    }
    // No pair occurs twice, so fewer than mergeCount merges are written.
    if (best == nullptr) break;
    const auto [left, right] = *best;
    merges.push_back(left + " " + right);
    // Two different splits can join to the same text; that token keeps its first id.
    if (!vocab.contains(left + right)) vocab[left + right] = next++;
    // Pairs are replaced left to right without overlap: [a, a, a] with the pair (a, a) becomes
    // [aa, a].
    for (auto& word : words) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
          merged.push_back(left + right);
          ++i;
        } else {
          merged.push_back(word[i]);
        }
      }
      word = std::move(merged);
    }
  }
  // With the default vocabularySize of 0, or any size no larger than the ids already used, no
  // filler is added.
  while (static_cast<std::size_t>(next) < vocabularySize) {
    vocab["<filler" + std::to_string(next) + ">"] = next;
    ++next;
  }
  nlohmann::json added = nlohmann::json::array();
  // Added tokens take the ids after the vocabulary and filler, in the order given.
  for (const auto& token : addedTokens) {
    added.push_back({{"id", next++},
                     {"content", token.content},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", token.special}});
  }
  const nlohmann::json document = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"vocab", vocab},
        {"merges", merges}}}};
  return document.dump();
}

std::vector<std::string> samplePhrases() {
  return {
      "Hello world, this is a test.",
      "I don't think it's what we'll need; they've said they'd go.",
      "The year 2024 had 366 days and 12 months.",
      "Grüße aus Köln: Äpfel, Öl und Übermut.",
      "Привет, как дела? Всё хорошо.",
      "Καλημέρα σε όλους τους φίλους.",
      "مرحبا بالعالم، كيف حالك؟",
      "שלום עולם, מה שלומך?",
      "नमस्ते दुनिया, आप कैसे हैं?",
      "你好，世界！今天天气很好。",
      "こんにちは、世界。カタカナとひらがな。",
      "안녕하세요 세계, 반갑습니다.",
      "สวัสดีชาวโลก ยินดีต้อนรับ",
      "Emoji: 😀👍🏽 👩‍👩‍👧 and flags 🇩🇪🇯🇵",
      "  leading spaces and trailing spaces   ",
      "tabs\tand\nnew lines\r\nmixed \u00a0 no-break",
      "punctuation!!! ??? ... --- (brackets) [more] {braces}",
      "e-mail: someone@example.org, URL https://example.org/a?b=c",
      "Zero-width\u200bjoiner and combining e\u0301 accents",
      "Numbers 3.14159 and 1,000,000 and ½ ¾ ² ³",
  };
}

std::vector<std::string> sampleStrings() {
  const auto phrases = samplePhrases();
  std::vector<std::string> strings = phrases;
  const char* separators[] = {" ", "", "\n", "  ", "\t"};
  // 7i + 3j has the parity of i + j, so only pairs of equal parity are joined, including each
  // phrase with itself: with the 20 phrases that is 200 joins, and 224 strings in all.
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    for (std::size_t j = 0; j < phrases.size(); ++j) {
      if ((i * 7 + j * 3) % 2 != 0) continue;
      strings.push_back(phrases[i] + separators[(i + j) % 5] + phrases[j]);
    }
  }
  // Empty, single-space, newline-only and one-letter inputs cover the smallest edge cases.
  strings.push_back("");
  strings.push_back(" ");
  strings.push_back("\n\n");
  strings.push_back("a");
  return strings;
}

std::string mixedScriptText(std::size_t bytes) {
  const auto phrases = samplePhrases();
  std::string text;
  // A fixed seed and a fixed multiply-add step on unsigned 32-bit values, which wraps, make the
  // text the same on every run.
  std::uint32_t state = 12345;
  while (text.size() < bytes) {
    state = state * 1103515245u + 12345u;
    text += phrases[(state >> 16) % phrases.size()];
    // When the low three bits are zero, about one phrase in eight, it is followed by a newline
    // rather than a space.
    text += (state & 7u) == 0 ? "\n" : " ";
  }
  // Cut back to the start of a character.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0u) == 0x80u) --end;
  // The loop above makes text at least `bytes` long, so text[end] can be read; backing off
  // continuation bytes (10xxxxxx) leaves a result of at most `bytes` bytes that ends before a lead
  // byte, and zero bytes gives an empty string.
  text.resize(end);
  return text;
}

}  // namespace platform::tokenizers::testing
