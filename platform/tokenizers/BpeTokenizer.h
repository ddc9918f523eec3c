#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::tokenizers {

// A tokenizer document that cannot be used: unreadable, not JSON, or not a byte-level BPE
// tokenizer of the published "tokenizer.json" shape. Members the tokenizer does not use are
// ignored; those it uses must have their documented kind, and settings it does not implement
// (dropout, byte fallback, a normalizer, word prefixes or suffixes) are refused.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AddedToken {
  std::int32_t id = 0;
  std::string content;
  bool special = false;
};

// What the tokenizer uses of "tokenizer_config.json".
struct TokenizerConfig {
  std::optional<std::string> tokenizerClass;
  std::optional<bool> addPrefixSpace;
  std::optional<std::string> bosToken;
  std::optional<std::string> eosToken;
  std::optional<std::string> unkToken;

  // Strict: a member of the wrong kind is refused. Throws TokenizerError.
  static TokenizerConfig parse(std::string_view json);
};

// A byte-level BPE tokenizer: added tokens are matched first, the rest of the text is split by
// the byte-level pre-tokenizer's expression, each piece is written in the byte alphabet and
// merged by rank. Decoding maps the byte alphabet back and replaces invalid UTF-8 with U+FFFD.
// Immutable once built; safe to use from any thread.
class BpeTokenizer {
 public:
  // A document beyond this size is not a tokenizer: the published ones are a few megabytes. The
  // model converter copies none larger either.
  static constexpr std::uintmax_t kMaxDocumentBytes = 16u << 20;

  // Throws TokenizerError.
  static std::shared_ptr<const BpeTokenizer> fromJson(std::string_view tokenizerJson,
                                                      const TokenizerConfig& config = {});
  // "tokenizer.json" and, when present, "tokenizer_config.json" of `folder`.
  static std::shared_ptr<const BpeTokenizer> fromFolder(const std::filesystem::path& folder);

  std::vector<std::int32_t> encode(std::string_view text) const;
  // Unknown ids are left out.
  std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const;

  std::optional<std::int32_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(std::int32_t id) const;
  const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
  bool isSpecial(std::int32_t id) const;
  // Ids of the vocabulary and the added tokens together.
  std::size_t size() const { return idToToken_.size(); }
  const TokenizerConfig& config() const { return config_; }

  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;
  ~BpeTokenizer();

 private:
  struct Pattern;
  BpeTokenizer();

  void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids) const;
  void encodeWord(std::string_view word, std::vector<std::int32_t>& ids) const;
  // The id of a vocabulary token, unless the token is known from the added tokens alone.
  std::optional<std::int32_t> ordinaryTokenId(const std::string& token) const;

  TokenizerConfig config_;
  bool addPrefixSpace_ = false;
  bool ignoreMerges_ = false;
  std::unordered_map<std::string, std::int32_t> tokenToId_;
  std::unordered_map<std::int32_t, std::string> idToToken_;
  // The bytes each ordinary token stands for.
  std::unordered_map<std::int32_t, std::string> idToBytes_;
  std::vector<AddedToken> addedTokens_;  // longest first
  std::array<std::vector<std::size_t>, 256> addedByFirstByte_;
  std::unordered_map<std::int32_t, bool> addedById_;  // id -> special
  // Added tokens that are no vocabulary piece in the byte alphabet: plain text never encodes to
  // them.
  std::unordered_set<std::int32_t> addedOnlyIds_;
  // (left id, right id) -> (rank, merged id)
  std::unordered_map<std::uint64_t, std::pair<std::int32_t, std::int32_t>> merges_;
  // Byte value -> id of its one-character token, -1 when the vocabulary lacks it.
  std::int32_t byteIds_[256];
  std::optional<std::int32_t> unkId_;
  std::unique_ptr<Pattern> pattern_;
};

// The one-character text that stands for `byte` in the byte-level alphabet (UTF-8).
std::string byteLevelCharacter(unsigned char byte);

}  // namespace platform::tokenizers
