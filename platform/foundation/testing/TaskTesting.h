#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"

namespace platform::testing {

// Runs `task` to its end on a manual main executor whose background work runs inline; returns
// its value or rethrows its error.
template <class T>
T runTask(Task<T> task) {
  auto executor = std::make_shared<ManualExecutor>();
  auto worker = std::make_shared<InlineWorkerQueue>();
  std::optional<TaskOutcome<T>> outcome;
  spawn<T>({executor, worker}, std::move(task),
           [&outcome](TaskOutcome<T> result) { outcome.emplace(std::move(result)); });
  executor->runUntilIdle();
  if (!outcome) throw std::logic_error("the task did not finish");
  if (!outcome->has_value()) std::rethrow_exception(outcome->error());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

}  // namespace platform::testing
