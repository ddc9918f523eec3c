/*
 * Gives WordTiming field-by-field equality, a hash over the same five fields, and a JSON form with
 * the five field names as keys, all required.
 */
#include "engine/dazivizi/core/WordTiming.h"

#include "engine/dazivizi/utilities/CanonicalText.h"

namespace dazivizi {

using deriviz::Json;
using deriviz::KeyedDecoder;
using deriviz::KeyedEncoder;
using text::canonicalHash;
using text::canonicallyEqual;
using text::floatHash;
using text::hashCombine;
using text::tokensHash;

bool operator==(const WordTiming& a, const WordTiming& b) {
  return canonicallyEqual(a.word, b.word) && a.tokens == b.tokens && a.start == b.start &&
         a.end == b.end && a.probability == b.probability;
}

std::size_t WordTiming::hashValue() const {
  std::size_t seed = 0;
  // Hashed through canonicalHash to match the canonical comparison in operator==.
  hashCombine(seed, canonicalHash(word));
  hashCombine(seed, tokensHash(tokens));
  hashCombine(seed, floatHash(start));
  hashCombine(seed, floatHash(end));
  hashCombine(seed, floatHash(probability));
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

// Each field is read with decode, not decodeIfPresent, so no key may be missing; `where` is passed
// on as this object's path.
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
