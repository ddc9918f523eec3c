#pragma once

#include <chrono>
#include <memory>

#include "platform/foundation/Executor.h"

namespace platform {

using WallTime = std::chrono::system_clock::time_point;

// Wall time and monotonic uptime, injected so tests run on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // Monotonic time since an arbitrary origin (the system's uptime for the live clock).
  virtual Duration uptime() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  Duration uptime() const override;
};

class ManualExecutor;

// Follows a ManualExecutor's virtual time: uptime is the executor's elapsed time, and wall time
// is `wallStart` plus that.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::shared_ptr<const ManualExecutor> executor,
                        WallTime wallStart = WallTime{std::chrono::seconds{1'800'000'000}});
  WallTime now() const override;
  Duration uptime() const override;

 private:
  std::shared_ptr<const ManualExecutor> executor_;
  WallTime wallStart_;
};

}  // namespace platform
