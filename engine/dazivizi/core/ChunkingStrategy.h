#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// How long audio is split before decoding; coded as its raw value.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies = {ChunkingStrategy::none,
                                                                          ChunkingStrategy::vad};

std::string_view rawValue(ChunkingStrategy strategy);
// The exact, case-sensitive raw value; absent for anything else.
std::optional<ChunkingStrategy> chunkingStrategy(std::string_view rawValue);

}  // namespace dazivizi

template <>
struct deriviz::Coding<dazivizi::ChunkingStrategy> {
  static Json encode(dazivizi::ChunkingStrategy strategy);
  static dazivizi::ChunkingStrategy decode(const Json& json, std::string_view where);
};
