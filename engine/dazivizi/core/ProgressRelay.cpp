/*
 * Forwards a report to the caller's callback with windowId set to the run's current window count,
 * read under the timings' lock; no callback or an expired run gives nullopt.
 */
#include "engine/dazivizi/core/ProgressRelay.h"

#include "engine/dazivizi/utilities/SaturatingInteger.h"

namespace dazivizi {

std::int64_t ProgressRelay::windowId(const TranscriptionTimings& timings) {
  // For example, 5 windows with 2 fallbacks give 3.
  return saturatingInteger(timings.totalDecodingWindows - timings.totalDecodingFallbacks);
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
