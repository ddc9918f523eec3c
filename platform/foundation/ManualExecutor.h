#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/foundation/Executor.h"

namespace platform {

// The test main executor on virtual time. Posts run in FIFO order; timers run in deadline order
// (ties in the order they were scheduled); a cancelled timer never runs. Nothing runs until the
// test drives it with runUntilIdle() or advance(). post() is safe from any thread, so work that
// finishes on a real worker can hand its result back.
class ManualExecutor final : public MainExecutor {
 public:
  ManualExecutor();
  ~ManualExecutor() override;

  void post(Job job) override;
  TimerHandle postAfter(Duration delay, Job job) override;
  // The thread that made the executor counts as the main thread.
  bool isMainThread() const override;

  // Runs posted jobs and timers that are due now until none is left. Returns how many ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward by `by`, running everything that falls due on the way at its own
  // deadline, then runs until idle.
  std::size_t advance(Duration by);
  // Virtual time elapsed since construction.
  Duration now() const;
  // Posted jobs plus pending timers.
  std::size_t pendingCount() const;
  // When the earliest pending timer falls due, if any.
  std::optional<Duration> nextDeadline() const;

 private:
  struct Timer {
    Job job;
    std::shared_ptr<TimerHandle::State> state;
  };
  bool runOne();

  mutable std::mutex mutex_;
  std::deque<Job> posted_;
  std::multimap<std::pair<Duration, std::uint64_t>, Timer> timers_;
  std::uint64_t sequence_ = 0;
  Duration now_{0};
  std::thread::id mainThread_;
};

}  // namespace platform
