#include "platform/foundation/WorkerQueues.h"

#include <stdexcept>

namespace platform {

ThreadPoolQueue::ThreadPoolQueue(std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("ThreadPoolQueue needs at least one thread");
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPoolQueue::~ThreadPoolQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ThreadPoolQueue::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPoolQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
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
