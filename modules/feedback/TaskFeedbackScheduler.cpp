#include "modules/feedback/TaskFeedbackScheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace quorvane {

namespace {

// Whole nanoseconds of max(0, delay). Delays of decades are clamped so that adding them to a
// deadline cannot overflow.
platform::Duration sleepDuration(double delay) {
  if (!(delay > 0)) return platform::Duration{0};
  constexpr double limit = 1e18;
  const double nanoseconds = std::min(delay * 1e9, limit);
  return platform::Duration{static_cast<std::int64_t>(nanoseconds)};
}

// sleepFor() throws CancellationError when the task was cancelled before or while it slept, so
// the action runs only for a task nobody cancelled.
platform::Task<void> runAfter(platform::Duration delay, std::function<void()> action) {
  co_await platform::sleepFor(delay);
  action();
}

}  // namespace

TaskFeedbackCancellation::TaskFeedbackCancellation(const platform::TaskEnvironment& environment,
                                                   double delay, std::function<void()> action)
    : task_(platform::spawn(environment, runAfter(sleepDuration(delay), std::move(action)))) {}

void TaskFeedbackCancellation::cancel() {
  if (task_) task_->cancel();
  task_.reset();
}

TaskFeedbackScheduler::TaskFeedbackScheduler(std::shared_ptr<platform::MainExecutor> main,
                                             std::shared_ptr<const platform::Clock> clock)
    : environment_{std::move(main), nullptr}, clock_(std::move(clock)) {}

double TaskFeedbackScheduler::now() const {
  return std::chrono::duration<double>(clock_->uptime()).count();
}

std::shared_ptr<FeedbackCancellation> TaskFeedbackScheduler::schedule(
    double delay, std::function<void()> action) {
  return std::make_shared<TaskFeedbackCancellation>(environment_, delay, std::move(action));
}

}  // namespace quorvane
