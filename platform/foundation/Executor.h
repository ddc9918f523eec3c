#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Duration = std::chrono::nanoseconds;
using Job = std::function<void()>;

// A scheduled job that can be called off. Cancelling is idempotent and safe after the job ran;
// a cancelled job never runs. Copies share the same timer.
class TimerHandle {
 public:
  struct State;
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void cancel();
  // True while the job is scheduled and neither run nor cancelled.
  bool isPending() const;

 private:
  std::shared_ptr<State> state_;
};

struct TimerHandle::State {
  // Touched only on the executor's own thread.
  bool cancelled = false;
  bool fired = false;
};

// The main thread's scheduler: the only way application objects schedule work.
// post() may be called from any thread; jobs run on the main thread in FIFO order.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(Job job) = 0;
  // Runs `job` on the main thread once `delay` has passed. Call from the main thread.
  virtual TimerHandle postAfter(Duration delay, Job job) = 0;
  virtual bool isMainThread() const = 0;
};

// Keeps `object` for the rest of the process and never destroys it. For what may be destroyed
// only on the main thread but is let go of on another one once the main thread runs no more jobs
// (a job refused by a closed executor, a task's frames after the executor is gone): destroying
// it there would run main-thread code on the wrong thread.
void keepForever(std::shared_ptr<void> object);

// Somewhere to run blocking work off the main thread. submit() may be called from any thread.
class WorkerQueue {
 public:
  virtual ~WorkerQueue() = default;
  virtual void submit(Job job) = 0;
};

}  // namespace platform
