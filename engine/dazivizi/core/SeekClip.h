#pragma once

#include <cstdint>

namespace dazivizi {

// Where the window loop starts and stops within the audio: sample indices at 16 kHz.
struct SeekClip {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const SeekClip&, const SeekClip&) = default;
};

}  // namespace dazivizi
