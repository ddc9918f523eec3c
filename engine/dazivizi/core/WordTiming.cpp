#include "engine/dazivizi/core/WordTiming.h"

#include <functional>

#include "engine/dazivizi/utilities/CanonicalText.h"

namespace dazivizi {

using deriviz::Json;
using deriviz::KeyedDecoder;
using deriviz::KeyedEncoder;
using text::canonicalHash;
using text::canonicallyEqual;
using text::floatHash;

namespace {

void combine(std::size_t& seed, std::size_t value) {
  text::hashCombine(seed, value);
}

std::size_t tokensHash(const std::vector<std::int64_t>& tokens) {
  std::size_t seed = tokens.size();
  for (auto token : tokens) combine(seed, std::hash<std::int64_t>{}(token));
  return seed;
}

}  // namespace

bool operator==(const WordTiming& a, const WordTiming& b) {
  return canonicallyEqual(a.word, b.word) && a.tokens == b.tokens && a.start == b.start &&
         a.end == b.end && a.probability == b.probability;
}

std::size_t WordTiming::hashValue() const {
  std::size_t seed = 0;
  combine(seed, canonicalHash(word));
  combine(seed, tokensHash(tokens));
  combine(seed, floatHash(start));
  combine(seed, floatHash(end));
  combine(seed, floatHash(probability));
  return seed;
}

Json WordTiming::encode() const {
  KeyedEncoder out;
  out.encode("word", word);
  out.encode("tokens", tokens);
  out.encode("start", start);
  out.encode("end", end);
  out.encode("probability", probability);
  return std::move(out).finish();
}

WordTiming WordTiming::decode(const Json& json, std::string_view where) {
  KeyedDecoder in(json, std::string(where));
  WordTiming word;
  word.word = in.decode<std::string>("word");
  word.tokens = in.decode<std::vector<std::int64_t>>("tokens");
  word.start = in.decode<float>("start");
  word.end = in.decode<float>("end");
  word.probability = in.decode<float>("probability");
  return word;
}

}  // namespace dazivizi
