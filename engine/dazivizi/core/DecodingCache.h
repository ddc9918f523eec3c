#pragma once

#include <optional>

#include "platform/ml/MultiArray.h"

namespace dazivizi {

// Key and value caches and alignment weights that a decoder step or a finished window leaves
// behind. The arrays are shared, not copied.
struct DecodingCache {
  std::optional<platform::ml::MultiArray> keyCache;
  std::optional<platform::ml::MultiArray> valueCache;
  std::optional<platform::ml::MultiArray> alignmentWeights;
};

}  // namespace dazivizi
