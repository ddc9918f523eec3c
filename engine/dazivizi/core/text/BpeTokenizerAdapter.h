#pragma once

#include <memory>

#include "engine/dazivizi/core/text/Tokenizer.h"
#include "platform/tokenizers/BpeTokenizer.h"

namespace dazivizi {

// The engine's view of a loaded byte-level BPE vocabulary. The vocabulary counts in 32-bit ids:
// ids outside that range name no token, and decoding leaves them out.
class BpeTokenizerAdapter final : public Tokenizer {
 public:
  explicit BpeTokenizerAdapter(std::shared_ptr<const platform::tokenizers::BpeTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::string decode(const std::vector<std::int64_t>& tokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;

 private:
  std::shared_ptr<const platform::tokenizers::BpeTokenizer> tokenizer_;
};

}  // namespace dazivizi
