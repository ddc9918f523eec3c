#include "engine/dazivizi/core/ProgressRelay.h"

#include <cmath>
#include <limits>

namespace dazivizi {

std::int64_t ProgressRelay::windowId(const TranscriptionTimings& timings) {
  double difference = timings.totalDecodingWindows - timings.totalDecodingFallbacks;
  if (std::isnan(difference)) return 0;
  constexpr double kLimit = 0x1p63;
  if (difference >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (difference < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(difference);
}

std::optional<bool> ProgressRelay::operator()(const TranscriptionProgress& progress) const {
  if (!callback_) return std::nullopt;
  auto timings = runTimings_.lock();
  if (!timings) return std::nullopt;
  TranscriptionProgress relayed = progress;
  relayed.windowId = timings->read([](const TranscriptionTimings& t) { return windowId(t); });
  return callback_(relayed);
}

}  // namespace dazivizi
