#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dazivizi {

// How repetitive decoded output is: its size in bytes over the size of its raw DEFLATE stream.
// Text that loops on itself compresses well and scores high. Problems answer positive infinity.
struct TextUtilities {
  TextUtilities() = delete;

  // The tokens as consecutive 32-bit little-endian integers. An id outside 32 bits makes the
  // list unmeasurable (infinity), as does a compression failure (logged at debug level).
  static float compressionRatio(const std::vector<std::int64_t>& tokens);
  // The text's UTF-8 bytes; an empty text answers infinity without compressing.
  static float compressionRatio(std::string_view text);
};

inline float compressionRatio(const std::vector<std::int64_t>& tokens) {
  return TextUtilities::compressionRatio(tokens);
}
inline float compressionRatio(std::string_view text) {
  return TextUtilities::compressionRatio(text);
}

}  // namespace dazivizi
