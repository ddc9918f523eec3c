/*
 * Holds the text decoder's tensors for one transcription; the constructor moves each array in, and
 * reset() rewrites only cacheLength and the two masks so the next window starts from the prefilled
 * positions.
 */
#include "engine/dazivizi/core/DecodingInputs.h"

#include <algorithm>

namespace dazivizi {

DecodingInputs::DecodingInputs(
    std::vector<std::int64_t> initialPrompt_, platform::ml::MultiArray inputIds_,
    platform::ml::MultiArray cacheLength_, platform::ml::MultiArray keyCache_,
    platform::ml::MultiArray valueCache_, platform::ml::MultiArray alignmentWeights_,
    platform::ml::MultiArray kvCacheUpdateMask_, platform::ml::MultiArray decoderKeyPaddingMask_,
    platform::ml::MultiArray prefillKeyCache_, platform::ml::MultiArray prefillValueCache_)
    : initialPrompt(std::move(initialPrompt_)),
      inputIds(std::move(inputIds_)),
      cacheLength(std::move(cacheLength_)),
      keyCache(std::move(keyCache_)),
      valueCache(std::move(valueCache_)),
      alignmentWeights(std::move(alignmentWeights_)),
      kvCacheUpdateMask(std::move(kvCacheUpdateMask_)),
      decoderKeyPaddingMask(std::move(decoderKeyPaddingMask_)),
      prefillKeyCache(std::move(prefillKeyCache_)),
      prefillValueCache(std::move(prefillValueCache_)) {}

void DecodingInputs::reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) {
  cacheLength.setDoubleValue(0, static_cast<double>(prefilledCacheSize));
  // Both masks are written at the same indices, so the shorter one bounds every write.
  const std::int64_t length = std::min(kvCacheUpdateMask.count(), decoderKeyPaddingMask.count());
  // A negative maxTokenContext gives limit 0, so neither the loop nor the closing step runs and
  // only cacheLength changes.
  const std::int64_t limit = std::clamp<std::int64_t>(maxTokenContext, 0, length);
  for (std::int64_t i = 0; i < limit; ++i) {
    // Example with P = 2 and maxTokenContext = 5 on masks of length 8: positions 0 to 2 become
    // visible and the update mask ends with a single 1 at index 2, each step clearing the 1 it set
    // before; positions 3 and 4 are hidden with no update flag, and so is index 5.
    if (i <= prefilledCacheSize) {
      decoderKeyPaddingMask.setDoubleValue(i, 0);
      if (i >= 1) kvCacheUpdateMask.setDoubleValue(i - 1, 0);
      kvCacheUpdateMask.setDoubleValue(i, 1);
    } else {
      decoderKeyPaddingMask.setDoubleValue(i, -10000);
      kvCacheUpdateMask.setDoubleValue(i, 0);
    }
  }
  // The last step of a window that ran to its limit opened the position at the limit itself.
  if (limit > 0 && limit < length) {
    decoderKeyPaddingMask.setDoubleValue(limit, limit <= prefilledCacheSize ? 0 : -10000);
    kvCacheUpdateMask.setDoubleValue(limit, 0);
  }
}

}  // namespace dazivizi
