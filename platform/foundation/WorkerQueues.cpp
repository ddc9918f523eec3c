/*
 * Runs jobs from mutex-guarded deques: the pool's workers block on a condition variable over a
 * shared State, while the manual queue runs jobs only when a test asks. Both take a job out under
 * the lock and run it after unlocking, so a job may submit more work without deadlocking.
 */
#include "platform/foundation/WorkerQueues.h"

#include <stdexcept>

namespace platform {

ThreadPoolQueue::ThreadPoolQueue(std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("ThreadPoolQueue needs at least one thread");
  threads_.reserve(threads);
  // Each thread holds its own shared_ptr copy, so State outlives the queue while a detached worker
  // is still draining it.
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([state = state_] { work(state); });
}

ThreadPoolQueue::~ThreadPoolQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ThreadPoolQueue::submit(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void ThreadPoolQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      // The wait returns only when stopping or jobs exist, so an empty deque here means stopping
      // with nothing left, and the remaining jobs run before any thread exits.
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
}

void ManualWorkerQueue::submit(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

bool ManualWorkerQueue::runNext() {
  Job job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

std::size_t ManualWorkerQueue::runAll() {
  std::size_t count = 0;
  while (runNext()) ++count;
  return count;
}

std::size_t ManualWorkerQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace platform
