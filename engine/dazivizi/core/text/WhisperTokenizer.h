#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/text/SpecialTokens.h"

namespace dazivizi {

// The words of a token list, each with the consecutive tokens it was decoded from.
struct WordTokens {
  std::vector<std::string> words;
  std::vector<std::vector<std::int64_t>> wordTokens;
};

// The engine's only view of its tokenizer. None of the calls fails.
class WhisperTokenizer {
 public:
  virtual ~WhisperTokenizer() = default;

  virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
  virtual std::string decode(const std::vector<std::int64_t>& tokens) const = 0;
  virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
  virtual const SpecialTokens& specialTokens() const = 0;
  virtual const std::set<std::int64_t>& allLanguageTokens() const = 0;
  virtual WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const = 0;
};

}  // namespace dazivizi
