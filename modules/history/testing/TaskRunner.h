#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane::testing {

// Runs one task on the manual main executor, waiting for the store's own worker thread by
// draining the executor until the task reports (no sleeping).
class TaskRunner {
 public:
  template <class T>
  T run(platform::Task<T> task) {
    return runToTheEnd(std::move(task), false);
  }

  // Spawns `task` and cancels it before it starts.
  template <class T>
  T runCancelled(platform::Task<T> task) {
    return runToTheEnd(std::move(task), true);
  }

  // Lets `task` start and hand its work to the store, cancels it there, runs `meanwhile` (which
  // lets the store's work go on), then runs the task to its end.
  template <class T>
  T runCancelledWhileWaiting(platform::Task<T> task, const std::function<void()>& meanwhile) {
    return runToTheEnd(std::move(task), false, &meanwhile);
  }

 private:
  template <class T>
  T runToTheEnd(platform::Task<T> task, bool cancelFirst,
                const std::function<void()>* cancelWhileWaiting = nullptr) {
    std::optional<platform::TaskOutcome<T>> outcome;
    auto handle = platform::spawn(
        environment_, std::move(task),
        std::function<void(platform::TaskOutcome<T>)>(
            [&outcome](platform::TaskOutcome<T> result) { outcome = std::move(result); }));
    if (cancelFirst) handle.cancel();
    if (cancelWhileWaiting) {
      executor_->runUntilIdle();
      handle.cancel();
      (*cancelWhileWaiting)();
    }
    while (!outcome) executor_->runUntilIdle();
    if (!outcome->has_value()) std::rethrow_exception(outcome->error());
    if constexpr (!std::is_void_v<T>) return std::move(**outcome);
  }

  std::shared_ptr<platform::ManualExecutor> executor_ =
      std::make_shared<platform::ManualExecutor>();
  platform::TaskEnvironment environment_{executor_,
                                         std::make_shared<platform::InlineWorkerQueue>()};
};

}  // namespace quorvane::testing
