// Overheads of the main executor and of tasks, so that regressions show.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"

namespace {

// Each iteration posts `batch` closures and then drains them with runUntilIdle, so the figure
// covers both queuing and running; with Arg(1000) one iteration counts as 1000 items.
void PostAndRun(benchmark::State& state) {
  platform::ManualExecutor executor;
  const auto batch = state.range(0);
  int counter = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) executor.post([&counter] { ++counter; });
    executor.runUntilIdle();
  }
  // Keeps the increments from being optimised away.
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(PostAndRun)->Arg(1)->Arg(1000);

// Posts 100 timers due at 0 to 99 µs of virtual time; the 1 ms advance passes every one of those
// due times.
void TimerScheduleAndFire(benchmark::State& state) {
  platform::ManualExecutor executor;
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i)
      executor.postAfter(std::chrono::microseconds(i), [&counter] { ++counter; });
    executor.advance(std::chrono::milliseconds(1));
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(TimerScheduleAndFire);

// Finishes at once, with no await inside.
platform::Task<int> leaf(int value) {
  co_return value + 1;
}

platform::Task<int> awaitsLeaves(int count) {
  int total = 0;
  // For a count of 1000 this sums leaf(0) to leaf(999), that is 1 + 2 + … + 1000 = 500500.
  for (int i = 0; i < count; ++i) total += co_await leaf(i);
  co_return total;
}

// Runs the lambda on the environment's worker queue and resumes with its result.
platform::Task<int> awaitsBackground() {
  co_return co_await platform::onBackground([] { return 1; });
}

// Spawning one task and running it to its end.
void SpawnAndComplete(benchmark::State& state) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  platform::TaskEnvironment environment{executor, std::make_shared<platform::InlineWorkerQueue>()};
  for (auto _ : state) {
    // Spawned without a completion callback; runUntilIdle drives the task to its end.
    platform::spawn(environment, leaf(1));
    executor->runUntilIdle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SpawnAndComplete);

// Awaiting a nested task (symmetric transfer, no executor turn).
void AwaitNestedTask(benchmark::State& state) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  platform::TaskEnvironment environment{executor, std::make_shared<platform::InlineWorkerQueue>()};
  for (auto _ : state) {
    platform::spawn(environment, awaitsLeaves(1000));
    executor->runUntilIdle();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(AwaitNestedTask);

// A round trip through a real worker thread and back to the main executor.
void BackgroundRoundTrip(benchmark::State& state) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  // One worker thread, so the lambda really leaves the calling thread.
  auto pool = std::make_shared<platform::ThreadPoolQueue>(1);
  platform::TaskEnvironment environment{executor, pool};
  for (auto _ : state) {
    bool done = false;
    // The callback is the only sign of completion: runUntilIdle can return while the worker still
    // holds the lambda, so the loop below keeps draining until `done` is set.
    platform::spawn(environment, awaitsBackground(),
                    std::function<void(platform::TaskOutcome<int>)>(
                        [&done](platform::TaskOutcome<int>) { done = true; }));
    while (!done) executor->runUntilIdle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BackgroundRoundTrip);

}  // namespace
