#pragma once

#include <memory>
#include <optional>

#include "modules/feedback/FeedbackScheduling.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// One delayed action as a task that sleeps on the main executor and then runs the action, unless
// it was cancelled meanwhile. Dropping the handle does not stop the task.
class TaskFeedbackCancellation final : public FeedbackCancellation {
 public:
  TaskFeedbackCancellation(const platform::TaskEnvironment& environment, double delay,
                           std::function<void()> action);
  void cancel() override;

 private:
  std::optional<platform::TaskHandle> task_;
};

// The overlay's live scheduler: the monotonic uptime of `clock` and timers of the main executor.
class TaskFeedbackScheduler final : public FeedbackScheduling {
 public:
  TaskFeedbackScheduler(std::shared_ptr<platform::MainExecutor> main,
                        std::shared_ptr<const platform::Clock> clock);

  double now() const override;
  std::shared_ptr<FeedbackCancellation> schedule(double delay,
                                                 std::function<void()> action) override;

 private:
  platform::TaskEnvironment environment_;
  std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace quorvane
