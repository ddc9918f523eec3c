#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// One word of a segment with its own time span (seconds) and probability.
struct WordTiming {
  std::string word = {};
  std::vector<std::int64_t> tokens = {};
  float start = 0;
  float end = 0;
  float probability = 0;

  // No clamping: negative when `end` is before `start`.
  float duration() const { return end - start; }

  // Field by field: floats by value, texts as Unicode text (canonically equivalent texts are
  // equal).
  friend bool operator==(const WordTiming& a, const WordTiming& b);
  std::size_t hashValue() const;

  deriviz::Json encode() const;
  static WordTiming decode(const deriviz::Json& json, std::string_view where = "");
};

}  // namespace dazivizi

template <>
struct std::hash<dazivizi::WordTiming> {
  std::size_t operator()(const dazivizi::WordTiming& word) const { return word.hashValue(); }
};
