/*
 * Maps ChunkingStrategy to its raw string and back, and its JSON coding goes through the same
 * mapping. Decoding accepts only an exact raw value and reports any other string as corrupted
 * data.
 */
#include "engine/dazivizi/core/ChunkingStrategy.h"

#include <fmt/format.h>

namespace dazivizi {

std::string_view rawValue(ChunkingStrategy strategy) {
  switch (strategy) {
    case ChunkingStrategy::none:
      return "none";
    case ChunkingStrategy::vad:
      return "vad";
  }
  // Reached only for a value outside the enumerators, for example a cast integer, which is then
  // named "none".
  return "none";
}

std::optional<ChunkingStrategy> chunkingStrategy(std::string_view text) {
  // Parsing searches allChunkingStrategies, so a new enumerator must be added both there and to
  // the switch before it can be read back.
  for (auto strategy : allChunkingStrategies) {
    if (rawValue(strategy) == text) return strategy;
  }
  return std::nullopt;
}

}  // namespace dazivizi

deriviz::Json deriviz::Coding<dazivizi::ChunkingStrategy>::encode(
    dazivizi::ChunkingStrategy strategy) {
  return std::string(dazivizi::rawValue(strategy));
}

dazivizi::ChunkingStrategy deriviz::Coding<dazivizi::ChunkingStrategy>::decode(
    const Json& json, std::string_view where) {
  std::string text = coding::decodeString(json, where);
  if (auto strategy = dazivizi::chunkingStrategy(text)) return *strategy;
  // `where` carries the coding path of the bad value into the error.
  throw DecodingError(
      DecodingError::Kind::dataCorrupted, std::string(where),
      fmt::format("Cannot initialize ChunkingStrategy from invalid String value {}", text));
}
