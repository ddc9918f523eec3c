#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace dazivizi {

// The per-transcription inputs of a text decoder, as the transcribe task sees them.
class DecodingInputsType {
 public:
  virtual ~DecodingInputsType() = default;

  virtual const std::vector<std::int64_t>& getInitialPrompt() const = 0;
  virtual void setInitialPrompt(std::vector<std::int64_t> prompt) = 0;
  virtual platform::ml::MultiArray& getInputIds() = 0;
  virtual platform::ml::MultiArray& getCacheLength() = 0;
  virtual void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) = 0;
};

// The tensors that the text decoder reads and writes token by token during one transcription.
// One run owns it; the arrays are shared with whatever they were made from (no copies).
class DecodingInputs : public DecodingInputsType {
 public:
  DecodingInputs(std::vector<std::int64_t> initialPrompt, platform::ml::MultiArray inputIds,
                 platform::ml::MultiArray cacheLength, platform::ml::MultiArray keyCache,
                 platform::ml::MultiArray valueCache, platform::ml::MultiArray alignmentWeights,
                 platform::ml::MultiArray kvCacheUpdateMask,
                 platform::ml::MultiArray decoderKeyPaddingMask,
                 platform::ml::MultiArray prefillKeyCache,
                 platform::ml::MultiArray prefillValueCache);

  const std::vector<std::int64_t>& getInitialPrompt() const override { return initialPrompt; }
  void setInitialPrompt(std::vector<std::int64_t> prompt) override {
    initialPrompt = std::move(prompt);
  }
  platform::ml::MultiArray& getInputIds() override { return inputIds; }
  platform::ml::MultiArray& getCacheLength() override { return cacheLength; }

  // Rewinds the bookkeeping before the next window or attempt: `cacheLength` holds the
  // prefilled size P; over positions 0 ..< maxTokenContext the padding mask opens 0 ... P and
  // hides the rest, and the update mask marks min(P, maxTokenContext - 1) alone (nothing when P
  // is negative). The position at maxTokenContext, which a decode running to that limit opens
  // last, is closed too (left open only when the prefill covers it). The caches are left alone:
  // the masks hide what is stale. A maxTokenContext beyond the masks is held to their length,
  // so nothing is written outside them.
  void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override;

  std::vector<std::int64_t> initialPrompt;
  platform::ml::MultiArray inputIds;               // [1] int32: the token fed at this step
  platform::ml::MultiArray cacheLength;            // [1] int32: positions already filled
  platform::ml::MultiArray keyCache;               // [1, E, 1, L] float16
  platform::ml::MultiArray valueCache;             // [1, E, 1, L] float16
  platform::ml::MultiArray alignmentWeights;       // [L, F] float16, a row per position
  platform::ml::MultiArray kvCacheUpdateMask;      // [1, L] int32: 1 where this step writes
  platform::ml::MultiArray decoderKeyPaddingMask;  // [1, L] float16: 0 visible, -10000 hidden
  platform::ml::MultiArray prefillKeyCache;        // [1, E, 1, L] float16
  platform::ml::MultiArray prefillValueCache;      // [1, E, 1, L] float16
};

}  // namespace dazivizi
