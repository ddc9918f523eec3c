/*
 * Bridges the engine's 64-bit token ids and a vocabulary that works in 32-bit ids. Ids are widened
 * on the way out and range-checked before being narrowed on the way in, so an id that does not fit
 * is treated as naming no token.
 */
#include "engine/dazivizi/core/text/BpeTokenizerAdapter.h"

#include <limits>

namespace dazivizi {

namespace {

bool fitsInt32(std::int64_t id) {
  return id >= std::numeric_limits<std::int32_t>::min() &&
         id <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::vector<std::int64_t> BpeTokenizerAdapter::encode(std::string_view text) const {
  const auto ids = tokenizer_->encode(text);
  // Widening from 32 to 64 bits loses nothing.
  return {ids.begin(), ids.end()};
}

std::string BpeTokenizerAdapter::decode(const std::vector<std::int64_t>& tokens) const {
  std::vector<std::int32_t> ids;
  ids.reserve(tokens.size());
  for (const std::int64_t token : tokens) {
    // Out-of-range ids are dropped rather than narrowed, so 2^32 + 5 can never wrap around to id
    // 5.
    if (fitsInt32(token)) ids.push_back(static_cast<std::int32_t>(token));
  }
  return tokenizer_->decode(ids);
}

std::optional<std::int64_t> BpeTokenizerAdapter::convertTokenToId(std::string_view token) const {
  const auto id = tokenizer_->tokenToId(token);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::string> BpeTokenizerAdapter::convertIdToToken(std::int64_t id) const {
  // The check comes before the narrowing cast, so a large id is never truncated into a valid one.
  if (!fitsInt32(id)) return std::nullopt;
  return tokenizer_->idToToken(static_cast<std::int32_t>(id));
}

}  // namespace dazivizi
