#pragma once

#include <array>
#include <string_view>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// What the model runs: transcribe in the spoken language, or translate into English.
// Coded as an object with exactly one key, the case name: {"transcribe":{}}.
enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe,
                                                                 DecodingTask::translate};

std::string_view description(DecodingTask task);

}  // namespace dazivizi

template <>
struct deriviz::Coding<dazivizi::DecodingTask> {
  static Json encode(dazivizi::DecodingTask task);
  // Fails with "Invalid number of keys found, expected one." unless exactly one case key is
  // present; other keys and the contents of the case's object are ignored.
  static dazivizi::DecodingTask decode(const Json& json, std::string_view where);
};
