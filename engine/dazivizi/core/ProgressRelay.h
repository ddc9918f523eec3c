#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/deriviz-core/PropertyLock.h"

namespace dazivizi {

// Hands a run's progress reports on to the caller's callback, each stamped with the run's window
// number. The reports arrive on other threads while the run keeps updating its timings, so the
// counters are read under the timings' lock. Holds the run's timings weakly: once the run is
// gone, or without a callback, it answers nothing.
class ProgressRelay {
 public:
  using GuardedTimings = deriviz::PropertyLock<TranscriptionTimings>;

  ProgressRelay(std::weak_ptr<const GuardedTimings> runTimings, TranscriptionCallback callback)
      : runTimings_(std::move(runTimings)), callback_(std::move(callback)) {}

  std::optional<bool> operator()(const TranscriptionProgress& progress) const;

  // totalDecodingWindows minus totalDecodingFallbacks, truncated to an integer; 0 when the
  // difference is not a number, and held to the integer range.
  static std::int64_t windowId(const TranscriptionTimings& timings);

 private:
  std::weak_ptr<const GuardedTimings> runTimings_;
  TranscriptionCallback callback_;
};

}  // namespace dazivizi
