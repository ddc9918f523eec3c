#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// The lock-free value twin of TranscriptionResult, with the same JSON keys; "seekTime" is
// written only when present and may be missing when read.
struct TranscriptionResultStruct {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;
  TranscriptionTimings timings;
  std::optional<float> seekTime;

  deriviz::Json encode() const;
  static TranscriptionResultStruct decode(const deriviz::Json& json, std::string_view where = "");
};

}  // namespace dazivizi
