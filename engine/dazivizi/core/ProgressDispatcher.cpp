/*
 * Runs submitted progress jobs on one background thread, in submission order and in batches.
 * submit appends under the mutex and signals only when the worker sits in its idle wait; after a
 * batch the worker waits one pick-up interval, ignoring new jobs, then takes everything gathered.
 */
#include "engine/dazivizi/core/ProgressDispatcher.h"

#include <exception>

#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi {

// worker_ is declared last, so the thread starts only once the mutex, queue and flags exist.
ProgressDispatcher::ProgressDispatcher(std::chrono::microseconds pickUpInterval)
    : pickUpInterval_(pickUpInterval), worker_([this] { work(); }) {}

ProgressDispatcher::~ProgressDispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void ProgressDispatcher::submit(platform::Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake = idle_;
  }
  if (wake) wake_.notify_one();
}

void ProgressDispatcher::work() {
  std::unique_lock lock(mutex_);
  bool recentlyBusy = false;
  while (true) {
    if (jobs_.empty() && !stopping_) {
      if (recentlyBusy) {
        // More reports are likely on their way: collect them at the next pick-up without
        // asking their senders to wake this thread.
        recentlyBusy = false;
        wake_.wait_for(lock, pickUpInterval_, [this] { return stopping_; });
        continue;
      }
      idle_ = true;
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      idle_ = false;
    }
    // Jobs still queued when stopping is set run before this return, so join waits for them.
    if (jobs_.empty()) return;  // stopping, nothing left
    std::deque<platform::Job> batch;
    batch.swap(jobs_);
    lock.unlock();
    for (auto& job : batch) {
      try {
        job();
      } catch (const std::exception& error) {
        Logging::error(std::string("A progress callback failed: ") + error.what());
      }
    }
    lock.lock();
    recentlyBusy = true;
  }
}

}  // namespace dazivizi
