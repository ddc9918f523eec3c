/*
 * Gives TranscriptionSegment value equality, a hash and a JSON form. Equality compares all twelve
 * fields, the text canonically rather than byte by byte. The hash folds in the same fields in the
 * same order, the text through canonicalHash to match that comparison. encode and decode use one
 * key per field, and only "words" may be missing.
 */
#include "engine/dazivizi/core/TranscriptionSegment.h"

#include <functional>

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

bool operator==(const TranscriptionSegment& a, const TranscriptionSegment& b) {
  // Floats compare by value, and `words` compares as an optional, so an absent list differs from
  // an empty one.
  return a.id == b.id && a.seek == b.seek && a.start == b.start && a.end == b.end &&
         canonicallyEqual(a.text, b.text) && a.tokens == b.tokens &&
         a.tokenLogProbs == b.tokenLogProbs && a.temperature == b.temperature &&
         a.avgLogprob == b.avgLogprob && a.compressionRatio == b.compressionRatio &&
         a.noSpeechProb == b.noSpeechProb && a.words == b.words;
}

std::size_t TranscriptionSegment::hashValue() const {
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::int64_t>{}(id));
  hashCombine(seed, std::hash<std::int64_t>{}(seek));
  hashCombine(seed, floatHash(start));
  hashCombine(seed, floatHash(end));
  hashCombine(seed, canonicalHash(text));
  hashCombine(seed, tokensHash(tokens));
  // Folding in the count first makes the number of maps part of the hash, not only their entries.
  hashCombine(seed, tokenLogProbs.size());
  for (const auto& map : tokenLogProbs) {
    // Order-independent within a map, like its equality.
    std::size_t mapSeed = map.size();
    for (const auto& [token, logProb] : map) {
      std::size_t entry = 0;
      hashCombine(entry, std::hash<std::int64_t>{}(token));
      hashCombine(entry, floatHash(logProb));
      mapSeed += entry;
    }
    hashCombine(seed, mapSeed);
  }
  hashCombine(seed, floatHash(temperature));
  hashCombine(seed, floatHash(avgLogprob));
  hashCombine(seed, floatHash(compressionRatio));
  hashCombine(seed, floatHash(noSpeechProb));
  // Presence goes in first so an absent list and an empty one, which compare unequal, feed
  // different values into the hash.
  hashCombine(seed, words.has_value());
  if (words) {
    hashCombine(seed, words->size());
    for (const auto& word : *words) hashCombine(seed, word.hashValue());
  }
  return seed;
}

Json TranscriptionSegment::encode() const {
  KeyedEncoder out;
  out.encode("id", id);
  out.encode("seek", seek);
  out.encode("start", start);
  out.encode("end", end);
  out.encode("text", text);
  out.encode("tokens", tokens);
  out.encode("tokenLogProbs", tokenLogProbs);
  out.encode("temperature", temperature);
  out.encode("avgLogprob", avgLogprob);
  out.encode("compressionRatio", compressionRatio);
  out.encode("noSpeechProb", noSpeechProb);
  // Omits the key when `words` is absent; decode reads a missing key back as absent, so the
  // absent/empty distinction survives a round trip.
  out.encodeIfPresent("words", words);
  return std::move(out).finish();
}

// Every key except "words" is read with decode rather than decodeIfPresent, so it is required;
// `where` is handed to the decoder as this object's path.
TranscriptionSegment TranscriptionSegment::decode(const Json& json, std::string_view where) {
  KeyedDecoder in(json, std::string(where));
  TranscriptionSegment segment;
  segment.id = in.decode<std::int64_t>("id");
  segment.seek = in.decode<std::int64_t>("seek");
  segment.start = in.decode<float>("start");
  segment.end = in.decode<float>("end");
  segment.text = in.decode<std::string>("text");
  segment.tokens = in.decode<std::vector<std::int64_t>>("tokens");
  segment.tokenLogProbs = in.decode<std::vector<std::map<std::int64_t, float>>>("tokenLogProbs");
  segment.temperature = in.decode<float>("temperature");
  segment.avgLogprob = in.decode<float>("avgLogprob");
  segment.compressionRatio = in.decode<float>("compressionRatio");
  segment.noSpeechProb = in.decode<float>("noSpeechProb");
  segment.words = in.decodeIfPresent<std::vector<WordTiming>>("words");
  return segment;
}

}  // namespace dazivizi
