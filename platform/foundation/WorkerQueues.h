#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Executor.h"

namespace platform {

// A pool of worker threads for background work. Jobs may run concurrently and out of order.
// The destructor finishes the jobs already submitted, then joins. The last reference may also
// be dropped by a job running on the pool itself: that thread is then let go and finishes on
// the pool's shared state instead of joining itself.
class ThreadPoolQueue final : public WorkerQueue {
 public:
  explicit ThreadPoolQueue(std::size_t threads);
  ~ThreadPoolQueue() override;
  ThreadPoolQueue(const ThreadPoolQueue&) = delete;
  ThreadPoolQueue& operator=(const ThreadPoolQueue&) = delete;

  void submit(Job job) override;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

// One worker thread: jobs run one at a time in submission order. Stores use one each to
// serialise their operations.
class SerialQueue final : public WorkerQueue {
 public:
  SerialQueue() : pool_(1) {}
  void submit(Job job) override { pool_.submit(std::move(job)); }

 private:
  ThreadPoolQueue pool_;
};

// Test worker: holds submitted jobs until the test runs them, in submission order.
class ManualWorkerQueue final : public WorkerQueue {
 public:
  void submit(Job job) override;
  // Runs jobs until none is left (including jobs submitted while running). Returns how many ran.
  std::size_t runAll();
  // Runs the oldest job, if any.
  bool runNext();
  std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
};

// Test worker that runs each job at once on the submitting thread.
class InlineWorkerQueue final : public WorkerQueue {
 public:
  void submit(Job job) override { job(); }
};

}  // namespace platform
