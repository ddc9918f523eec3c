/*
 * Loads a byte-level BPE tokenizer from tokenizer.json and an optional tokenizer_config.json,
 * refusing settings it does not implement. fromJson builds all the lookup state once: the
 * vocabulary maps, merge ranks, added tokens, per-byte ids and the split expression. After that,
 * the const methods only read that state. encode cuts text at added tokens, longest first. Each
 * stretch between them is optionally prefixed with a space and split by the pre-tokenizer
 * expression. Each piece is turned into per-byte symbols and merged pair by pair, lowest rank
 * first. decode maps ids back to bytes and repairs any ill-formed UTF-8.
 */
#include "platform/tokenizers/BpeTokenizer.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <queue>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/StrictJson.h"
#include "platform/foundation/UnicodeText.h"

namespace platform::tokenizers {

namespace {

using Json = nlohmann::json;

// The byte-level pre-tokenizer's split: contractions, letters, digits, other symbols, each
// with at most one leading space, then runs of white space.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The table is built once. The 188 printable bytes map to themselves, and the other 68 take 256
// upward in byte order. Bytes 0 to 32 are all non-printable, so byte 0 maps to 256 and byte 32
// (space) maps to 288.
char32_t byteLevelCodePoint(unsigned char byte) {
  // Printable Latin-1 bytes stand for themselves; the others are moved to 256 and up in order.
  static const auto table = [] {
    std::array<char32_t, 256> codes{};
    char32_t next = 256;
    for (unsigned value = 0; value < 256; ++value) {
      const bool printable = (value >= 33 && value <= 126) || (value >= 161 && value <= 172) ||
                             (value >= 174 && value <= 255);
      codes[value] = printable ? value : next++;
    }
    return codes;
  }();
  return table[byte];
}

// Picks a 1- to 4-byte UTF-8 form by range. For example, 288 (0x120) becomes 0xC4 0xA0: 0xC0 |
// (0x120 >> 6) and 0x80 | 0x20.
void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Byte-level alphabet character -> the byte it stands for.
const std::unordered_map<char32_t, unsigned char>& byteOfCodePoint() {
  // Inverts the 256-entry table. Because the table is one-to-one, each character maps back to
  // exactly one byte.
  static const auto reverse = [] {
    std::unordered_map<char32_t, unsigned char> map;
    for (unsigned value = 0; value < 256; ++value) {
      map[byteLevelCodePoint(static_cast<unsigned char>(value))] =
          static_cast<unsigned char>(value);
    }
    return map;
  }();
  return reverse;
}

// Whether every character of `token` is one of the byte-level alphabet.
bool isSpelledInByteAlphabet(const std::string& token) {
  // Walks code points, not bytes, and returns false at the first character outside the alphabet.
  // An empty token yields true.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(token);
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    if (!byteOfCodePoint().contains(static_cast<char32_t>(text.char32At(i)))) return false;
  }
  return true;
}

// The bytes a byte-level token text stands for; characters outside the alphabet are kept as
// their own UTF-8.
std::string bytesOfToken(const std::string& token) {
  const auto& reverse = byteOfCodePoint();
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(token);
  std::string bytes;
  // For example, U+0120 maps back to byte 32. A character with no byte is re-encoded as its own
  // UTF-8.
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const auto code = static_cast<char32_t>(text.char32At(i));
    const auto found = reverse.find(code);
    if (found != reverse.end()) {
      bytes += static_cast<char>(found->second);
    } else {
      appendUtf8(bytes, code);
    }
  }
  return bytes;
}

// Packs the left id into the high 32 bits and the right id into the low 32 bits, giving one key
// per ordered pair.
std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
         static_cast<std::uint32_t>(right);
}

[[noreturn]] void refuse(const std::string& message) {
  throw TokenizerError("Unusable tokenizer: " + message);
}

// Accepts integers from 0 to INT32_MAX only, and refuses a float such as 3.0. Unsigned JSON
// numbers get their own check because values above INT64_MAX cannot be read as int64.
std::int32_t readId(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) refuse(where + ": expected an integer id");
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
      refuse(where + ": id out of range");
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  const auto id = value.get<std::int64_t>();
  if (id < 0 || id > INT32_MAX) refuse(where + ": id out of range");
  return static_cast<std::int32_t>(id);
}

// A special token of the configuration: a text, an object with "content", or null.
std::optional<std::string> readTokenText(const Json& root, std::string_view key) {
  // A missing or null key means there is no token. An object must carry a "content" string, and
  // any other kind of value throws.
  const auto found = root.find(std::string(key));
  if (found == root.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_object()) {
    return json::ObjectReader(*found, std::string(key)).requireString("content");
  }
  throw JsonError(fmt::format("{}: expected a text or a token object", key));
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::error_code error;
  // A missing file returns nullopt, and so does an existence check that fails with an error. The
  // size is checked against kMaxDocumentBytes before anything is read.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error)
    throw TokenizerError(fmt::format("Unable to read {}: {}", path.string(), error.message()));
  if (size > BpeTokenizer::kMaxDocumentBytes) {
    throw TokenizerError(fmt::format("{} is too large: {} bytes, a tokenizer has at most {}",
                                     path.string(), size, BpeTokenizer::kMaxDocumentBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(fmt::format("Unable to read {}", path.string()));
  std::ostringstream contents;
  contents << in.rdbuf();
  // A stream failure other than reaching the end is reported as unreadable.
  if (!in.good() && !in.eof())
    throw TokenizerError(fmt::format("Unable to read {}", path.string()));
  return contents.str();
}

// Text with ill-formed UTF-8 sequences replaced by U+FFFD.
std::string repairedUtf8(std::string bytes) {
  // Valid input is returned untouched. Otherwise the round trip through ICU's UTF-16 replaces each
  // ill-formed sequence.
  if (platform::unicode::isValidUtf8(bytes)) return bytes;
  std::string repaired;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(repaired);
  return repaired;
}

}  // namespace

// Returns the UTF-8 of a byte's alphabet character. For byte 32 this is "\xC4\xA0".
std::string byteLevelCharacter(unsigned char byte) {
  std::string text;
  appendUtf8(text, byteLevelCodePoint(byte));
  return text;
}

// Holds the compiled split expression and whether encodeOrdinary applies it or treats each stretch
// as one word.
struct BpeTokenizer::Pattern {
  std::unique_ptr<icu::RegexPattern> regex;
  bool useRegex = true;
};

BpeTokenizer::BpeTokenizer() = default;
BpeTokenizer::~BpeTokenizer() = default;

// Every member is optional. A JsonError is raised again as TokenizerError.
TokenizerConfig TokenizerConfig::parse(std::string_view text) {
  try {
    const Json root = platform::json::parse(text);
    const json::ObjectReader reader(root);
    TokenizerConfig config;
    config.tokenizerClass = reader.optionalString("tokenizer_class");
    config.addPrefixSpace = reader.optionalBool("add_prefix_space");
    config.bosToken = readTokenText(root, "bos_token");
    config.eosToken = readTokenText(root, "eos_token");
    config.unkToken = readTokenText(root, "unk_token");
    return config;
  } catch (const JsonError& error) {
    throw TokenizerError(fmt::format("Unusable tokenizer configuration: {}", error.what()));
  }
}

// tokenizer.json must exist, while the config file may be absent. Both go through readFile's size
// limit.
std::shared_ptr<const BpeTokenizer> BpeTokenizer::fromFolder(const std::filesystem::path& folder) {
  const auto data = readFile(folder / "tokenizer.json");
  if (!data) throw TokenizerError(fmt::format("No tokenizer.json in {}", folder.string()));
  TokenizerConfig config;
  if (const auto configText = readFile(folder / "tokenizer_config.json")) {
    config = TokenizerConfig::parse(*configText);
  }
  return fromJson(*data, config);
}

// The order matters. Merges need the vocabulary to resolve ids. Added tokens are checked against
// the vocabulary and can override it. The unknown token may be an added one. byteIds_ relies on
// addedOnlyIds_ through ordinaryTokenId, so it is filled last.
std::shared_ptr<const BpeTokenizer> BpeTokenizer::fromJson(std::string_view tokenizerJson,
                                                           const TokenizerConfig& config) {
  std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
  auto& t = *tokenizer;
  t.config_ = config;
  bool useRegexSplit = true;
  try {
    const Json root = platform::json::parse(tokenizerJson);
    const json::ObjectReader reader(root);

    if (reader.has("normalizer") && !root.at("normalizer").is_null()) {
      refuse("normalizers are not supported");
    }
    bool addPrefixSpace = false;
    if (reader.has("pre_tokenizer") && !root.at("pre_tokenizer").is_null()) {
      const auto pre = reader.requireObject("pre_tokenizer");
      if (pre.requireString("type") != "ByteLevel") refuse("the pre-tokenizer must be ByteLevel");
      addPrefixSpace = pre.optionalBool("add_prefix_space").value_or(false);
      useRegexSplit = pre.optionalBool("use_regex").value_or(true);
    }
    if (reader.has("decoder") && !root.at("decoder").is_null()) {
      if (reader.requireObject("decoder").requireString("type") != "ByteLevel") {
        refuse("the decoder must be ByteLevel");
      }
    }
    // A value in tokenizer_config.json wins over the pre-tokenizer's own add_prefix_space.
    t.addPrefixSpace_ = config.addPrefixSpace.value_or(addPrefixSpace);

    const auto model = reader.requireObject("model");
    if (model.optionalString("type").value_or("BPE") != "BPE") refuse("the model must be BPE");
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
      if (!model.optionalString(key).value_or("").empty())
        refuse(fmt::format("{} is not supported", key));
    }
    // Members that change how text is split: only their neutral values are understood.
    if (const auto dropout = model.optionalNumber("dropout"); dropout && *dropout != 0.0) {
      refuse("model.dropout is not supported");
    }
    if (model.optionalBool("byte_fallback").value_or(false)) {
      refuse("model.byte_fallback is not supported");
    }
    // Only its kind: byte-level text never meets an unknown symbol.
    static_cast<void>(model.optionalBool("fuse_unk"));
    t.ignoreMerges_ = model.optionalBool("ignore_merges").value_or(false);

    const auto vocab = model.requireObject("vocab");
    if (!vocab.value().is_object()) refuse("model.vocab: expected an object");
    // The same id under two token texts is refused. Each token's byte form is stored up front for
    // decode.
    for (const auto& [token, idValue] : vocab.value().items()) {
      const std::int32_t id = readId(idValue, "model.vocab." + token);
      if (!t.idToToken_.emplace(id, token).second) {
        refuse(fmt::format("model.vocab: id {} is given twice", id));
      }
      t.tokenToId_.emplace(token, id);
      t.idToBytes_.emplace(id, bytesOfToken(token));
    }

    const auto& merges = model.requireArray("merges");
    // A merge's rank is its position in the list, and lower ranks merge first. The string form "a
    // b" splits at its single space. Both halves and the joined text "ab" must be vocabulary
    // tokens.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      const auto& merge = merges[rank];
      const std::string where = fmt::format("model.merges[{}]", rank);
      std::string left;
      std::string right;
      if (merge.is_string()) {
        const auto text = merge.get<std::string>();
        const auto space = text.find(' ');
        if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
          refuse(where + ": expected two tokens separated by one space");
        }
        left = text.substr(0, space);
        right = text.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                 merge[1].is_string()) {
        left = merge[0].get<std::string>();
        right = merge[1].get<std::string>();
      } else {
        refuse(where + ": expected a pair of tokens");
      }
      const auto leftId = t.tokenToId_.find(left);
      const auto rightId = t.tokenToId_.find(right);
      const auto mergedId = t.tokenToId_.find(left + right);
      if (leftId == t.tokenToId_.end() || rightId == t.tokenToId_.end() ||
          mergedId == t.tokenToId_.end()) {
        refuse(where + ": a token of the merge is not in the vocabulary");
      }
      // An earlier rank of the same pair wins.
      t.merges_.emplace(pairKey(leftId->second, rightId->second),
                        std::pair{static_cast<std::int32_t>(rank), mergedId->second});
    }

    const auto unk = model.optionalString("unk_token");

    if (reader.has("added_tokens") && !root.at("added_tokens").is_null()) {
      const auto& added = reader.requireArray("added_tokens");
      for (std::size_t i = 0; i < added.size(); ++i) {
        const json::ObjectReader entry(added[i], fmt::format("added_tokens[{}]", i));
        AddedToken token;
        // A missing "id" is passed on as JSON null, which readId refuses.
        token.id = readId(entry.value().contains("id") ? entry.value().at("id") : Json(),
                          entry.pathOf("id"));
        token.content = entry.requireString("content");
        token.special = entry.optionalBool("special").value_or(false);
        // Matching is exact: the other flags are read for their kind only.
        for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"}) {
          static_cast<void>(entry.optionalBool(flag));
        }
        // Empty content is refused. This keeps the content.front() used further down well-defined.
        if (token.content.empty()) refuse(entry.pathOf("content") + ": empty");
        const auto byId = t.idToToken_.find(token.id);
        if (byId != t.idToToken_.end() && byId->second != token.content) {
          refuse(
              fmt::format("{}: id {} already names another token", entry.pathOf("id"), token.id));
        }
        const auto byText = t.tokenToId_.find(token.content);
        if (byText != t.tokenToId_.end() && byText->second != token.id) {
          refuse(
              fmt::format("{}: {} already has another id", entry.pathOf("content"), token.content));
        }
        // A vocabulary piece that is listed here too still spells the bytes it stands for;
        // only a token of this list alone is kept out of plain text and decodes to its own text.
        if (!vocab.value().contains(token.content) || !isSpelledInByteAlphabet(token.content)) {
          t.idToBytes_[token.id] = token.content;
          t.addedOnlyIds_.insert(token.id);
        }
        t.idToToken_[token.id] = token.content;
        t.tokenToId_[token.content] = token.id;
        t.addedById_[token.id] = token.special;
        t.addedTokens_.push_back(std::move(token));
      }
    }
    // The unknown token may be an added token, as in the published files.
    if (unk) {
      const auto found = t.tokenToId_.find(*unk);
      if (found == t.tokenToId_.end()) refuse("model.unk_token is not a token");
      t.unkId_ = found->second;
    }
    // Longest first, so that "<|a|>" is not cut short by a shorter token that is its prefix.
    std::stable_sort(t.addedTokens_.begin(), t.addedTokens_.end(),
                     [](const AddedToken& a, const AddedToken& b) {
                       return a.content.size() > b.content.size();
                     });
  } catch (const JsonError& error) {
    refuse(error.what());
  }

  // Plain text is spelled in vocabulary pieces only: a token of the added list alone is produced
  // where its own text stands, never for a byte or word that happens to be spelled like it.
  for (unsigned value = 0; value < 256; ++value) {
    // -1 marks a byte that no ordinary single-character token spells. encodeWord then turns that
    // byte into the unknown id, or drops it.
    const auto found = t.ordinaryTokenId(byteLevelCharacter(static_cast<unsigned char>(value)));
    t.byteIds_[value] = found.value_or(-1);
  }
  for (std::size_t i = 0; i < t.addedTokens_.size(); ++i) {
    // Indexes added tokens by their first byte. Each bucket inherits the longest-first order, so
    // the first match found is the longest.
    t.addedByFirstByte_[static_cast<unsigned char>(t.addedTokens_[i].content.front())].push_back(i);
  }
  UErrorCode status = U_ZERO_ERROR;
  t.pattern_ = std::make_unique<Pattern>();
  t.pattern_->useRegex = useRegexSplit;
  t.pattern_->regex.reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kByteLevelPattern), 0, status));
  // The expression is compiled even when useRegex is false.
  if (U_FAILURE(status)) throw TokenizerError("The pre-tokenizer expression does not compile");
  return tokenizer;
}

std::optional<std::int32_t> BpeTokenizer::tokenToId(std::string_view token) const {
  const auto found = tokenToId_.find(std::string(token));
  if (found == tokenToId_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> BpeTokenizer::idToToken(std::int32_t id) const {
  const auto found = idToToken_.find(id);
  if (found == idToToken_.end()) return std::nullopt;
  return found->second;
}

// Like tokenToId, but hides tokens that exist only in the added list.
std::optional<std::int32_t> BpeTokenizer::ordinaryTokenId(const std::string& token) const {
  const auto found = tokenToId_.find(token);
  if (found == tokenToId_.end() || addedOnlyIds_.contains(found->second)) return std::nullopt;
  return found->second;
}

bool BpeTokenizer::isSpecial(std::int32_t id) const {
  const auto found = addedById_.find(id);
  return found != addedById_.end() && found->second;
}

// Tries added tokens at every byte position. For example, with "<|a|>" added, "hi<|a|>x" encodes
// "hi" ordinarily, then the id of "<|a|>", then "x" ordinarily.
std::vector<std::int32_t> BpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int32_t> ids;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const AddedToken* matched = nullptr;
    for (const std::size_t index : addedByFirstByte_[static_cast<unsigned char>(text[position])]) {
      const auto& token = addedTokens_[index];
      if (text.compare(position, token.content.size(), token.content) == 0) {
        matched = &token;
        break;
      }
    }
    if (matched == nullptr) {
      ++position;
      continue;
    }
    encodeOrdinary(text.substr(start, position - start), ids);
    ids.push_back(matched->id);
    position += matched->content.size();
    start = position;
  }
  encodeOrdinary(text.substr(start), ids);
  return ids;
}

void BpeTokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids) const {
  if (text.empty()) return;
  std::string prefixed;
  // The prefix space applies to each ordinary stretch separately, including the one after an added
  // token, so "x" is encoded as " x".
  if (addPrefixSpace_ && text.front() != ' ') {
    prefixed.reserve(text.size() + 1);
    prefixed.push_back(' ');
    prefixed.append(text);
    text = prefixed;
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (!pattern_->useRegex) {
    encodeWord(text, ids);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->regex->matcher(input, status));
  if (U_FAILURE(status)) throw TokenizerError("The pre-tokenizer cannot run");
  std::string word;
  // The loop ends at the last match or at the first ICU error. Text between matches is never
  // encoded.
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t from = matcher->start(status);
    const int32_t to = matcher->end(status);
    word.clear();
    input.tempSubStringBetween(from, to).toUTF8String(word);
    encodeWord(word, ids);
  }
}

void BpeTokenizer::encodeWord(std::string_view word, std::vector<std::int32_t>& ids) const {
  struct Symbol {
    std::int32_t id;
    std::int32_t previous;
    std::int32_t next;
  };
  // With ignore_merges, a word that spells a whole ordinary token is emitted as that token
  // directly.
  if (ignoreMerges_) {
    // A word the vocabulary holds whole is that token, whatever the merges would make of it.
    std::string symbolsText;
    for (const char c : word) symbolsText += byteLevelCharacter(static_cast<unsigned char>(c));
    if (const auto found = ordinaryTokenId(symbolsText)) {
      ids.push_back(*found);
      return;
    }
  }
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  // One symbol per byte. A byte with no id becomes the unknown id when there is one, and is
  // otherwise dropped.
  for (const char c : word) {
    const std::int32_t id = byteIds_[static_cast<unsigned char>(c)];
    if (id < 0) {
      if (unkId_) symbols.push_back({*unkId_, 0, 0});
      continue;
    }
    symbols.push_back({id, 0, 0});
  }
  const auto count = static_cast<std::int32_t>(symbols.size());
  // Links the symbols into a doubly linked list by index, with -1 marking either end.
  for (std::int32_t i = 0; i < count; ++i) {
    symbols[static_cast<std::size_t>(i)].previous = i - 1;
    symbols[static_cast<std::size_t>(i)].next = i + 1 < count ? i + 1 : -1;
  }

  // (rank, left position); stale entries are checked when they come up.
  struct Candidate {
    std::int32_t rank;
    std::int32_t left;
    std::int32_t right;
    // Together with std::greater, this makes the queue a min-heap: the lowest rank comes out
    // first, and the leftmost pair breaks ties.
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at left only when both neighbours exist and a merge is known for
  // their ids.
  auto consider = [&](std::int32_t left) {
    if (left < 0) return;
    const std::int32_t right = symbols[static_cast<std::size_t>(left)].next;
    if (right < 0) return;
    const auto found = merges_.find(pairKey(symbols[static_cast<std::size_t>(left)].id,
                                            symbols[static_cast<std::size_t>(right)].id));
    if (found != merges_.end()) queue.push({found->second.first, left, right});
  };
  for (std::int32_t i = 0; i + 1 < count; ++i) consider(i);

  std::vector<bool> gone(symbols.size(), false);
  while (!queue.empty()) {
    const Candidate candidate = queue.top();
    queue.pop();
    auto& left = symbols[static_cast<std::size_t>(candidate.left)];
    // Skips stale entries: the left symbol was absorbed by an earlier merge, or its neighbour has
    // changed since the entry was queued.
    if (gone[static_cast<std::size_t>(candidate.left)] || left.next != candidate.right) continue;
    auto& right = symbols[static_cast<std::size_t>(candidate.right)];
    const auto found = merges_.find(pairKey(left.id, right.id));
    // The pair's ids may have changed since queuing. The entry counts only when the current pair
    // still has the same rank.
    if (found == merges_.end() || found->second.first != candidate.rank) continue;
    // The merged token takes the left slot and the right symbol is unlinked. Only right-hand slots
    // are ever marked gone, so index 0 always survives.
    left.id = found->second.second;
    left.next = right.next;
    if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].previous = candidate.left;
    gone[static_cast<std::size_t>(candidate.right)] = true;
    // The merged symbol has new pairs with both of its neighbours, so each is queued again.
    consider(left.previous);
    consider(candidate.left);
  }
  // Follows the links from index 0. For example, with merges "a b" (rank 0) and "ab c" (rank 1),
  // "abc" first becomes ab, c and then the single id of abc.
  for (std::int32_t i = count > 0 ? 0 : -1; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
    ids.push_back(symbols[static_cast<std::size_t>(i)].id);
  }
}

// Special ids are skipped only when asked. Ids with no known bytes are dropped. The concatenated
// bytes are repaired, since tokens can end mid-character.
std::string BpeTokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
  std::string bytes;
  for (const std::int32_t id : ids) {
    if (skipSpecialTokens && isSpecial(id)) continue;
    const auto found = idToBytes_.find(id);
    if (found != idToBytes_.end()) bytes += found->second;
  }
  return repairedUtf8(std::move(bytes));
}

}  // namespace platform::tokenizers
