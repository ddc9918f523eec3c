#pragma once

#include <functional>
#include <memory>

namespace quorvane {

// Prevents a scheduled action that has not run yet from running. Calling it again does nothing.
class FeedbackCancellation {
 public:
  virtual ~FeedbackCancellation() = default;
  virtual void cancel() = 0;
};

// The overlay's clock and delayed actions, all on the main thread.
class FeedbackScheduling {
 public:
  virtual ~FeedbackScheduling() = default;
  // Seconds on a monotonic clock.
  virtual double now() const = 0;
  // Runs `action` once on the main thread after `delay` seconds (a delay of zero or less: at the
  // next turn, never inside this call) unless cancelled first.
  virtual std::shared_ptr<FeedbackCancellation> schedule(double delay,
                                                         std::function<void()> action) = 0;
};

}  // namespace quorvane
