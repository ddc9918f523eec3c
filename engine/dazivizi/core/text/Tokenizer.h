#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dazivizi {

// What the engine needs of a loaded vocabulary (the byte-level tokenizer of a "tokenizer.json"):
// plain encoding and decoding and look-ups by exact token text. Implementations must be pure and
// callable from several threads at once. Decoding turns the bytes of an incomplete or invalid
// UTF-8 sequence into U+FFFD, and a special token decodes to its own text.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
  virtual std::string decode(const std::vector<std::int64_t>& tokens) const = 0;
  // The id of a token by its exact text, special tokens included; none for a text that is not
  // one token of the vocabulary.
  virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
};

}  // namespace dazivizi
