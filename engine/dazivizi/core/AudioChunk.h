#pragma once

#include <cstdint>
#include <vector>

namespace dazivizi {

// One piece of a long recording cut by the voice-activity chunker.
struct AudioChunk {
  // Index of the chunk's first sample in the source samples (16 kHz mono).
  std::int64_t seekOffsetIndex;
  std::vector<float> audioSamples;
};

}  // namespace dazivizi
