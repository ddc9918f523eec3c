/*
 * Spreads the indices of one forEach() call over the calling thread and up to maxThreads_ workers
 * that are started on demand. forEach() shares a Run with helper jobs queued through submit(),
 * then drains that Run itself. Each participant claims indices from the Run's atomic counter, and
 * the caller sleeps until the finished count reaches the total. Workers loop in work(), sleeping
 * on wake_ until a job is queued or the pool stops. mutex_ guards the queue, the thread list, the
 * idle count and the stop flag.
 */
#include "engine/dazivizi/utilities/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/deriviz-core/ConcurrencyUtilities.h"
#include "platform/foundation/ErrorDescription.h"

namespace dazivizi {

// One forEach() call: its indices are claimed one at a time by whoever takes part.
struct WorkerPool::Run {
  Run(std::size_t count, const std::function<void(std::size_t)>& body) : count(count), body(body) {}
  const std::size_t count;
  // The caller's body; reached only through a claimed index, and every claimed index is
  // finished before forEach() returns.
  const std::function<void(std::size_t)>& body;
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
};

WorkerPool::WorkerPool(std::size_t maxThreads, ThreadStarter startThread)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)), startThread_(std::move(startThread)) {
  if (!startThread_) {
    startThread_ = [](std::function<void()> work) { return std::thread(std::move(work)); };
  }
  // A started thread is always stored: keeping it never has to allocate.
  threads_.reserve(maxThreads_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    // A thread cannot join itself, so a pool destroyed on one of its own workers detaches that
    // thread instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::shared_ptr<WorkerPool> WorkerPool::shared() {
  // Built once, on the first call; for example, 32 online processors give a pool of 16 threads.
  static const auto pool = std::make_shared<WorkerPool>(static_cast<std::size_t>(
      std::clamp<std::int64_t>(deriviz::ConcurrencyUtilities::activeProcessorCount(), 1, 16)));
  return pool;
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::drain(Run& run) noexcept {
  for (;;) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.count) return;
    try {
      run.body(index);
    } catch (...) {
      Logging::error("An engine worker task failed: " +
                     platform::errorDescription(std::current_exception()));
    }
    // Counting under the Run's lock keeps the waiter from missing the last notify between its
    // check and its sleep.
    std::lock_guard lock(run.mutex);
    if (++run.finished == run.count) run.done.notify_all();
  }
}

void WorkerPool::forEach(std::size_t count, std::size_t parallelism,
                         const std::function<void(std::size_t)>& body) noexcept {
  if (count == 0) return;
  const auto run = std::make_shared<Run>(count, body);
  // The caller is one participant, so count 10, parallelism 4 and maxThreads_ 2 give min(4, 10, 3)
  // − 1 = 2 helpers.
  const std::size_t helpers =
      std::min({std::max<std::size_t>(1, parallelism), count, maxThreads_ + 1}) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    // The shared_ptr keeps the Run alive for a helper that starts after forEach() has returned;
    // that helper claims an index past count and leaves without touching body.
    submit([run] { drain(*run); });
  }
  drain(*run);
  std::unique_lock lock(run->mutex);
  run->done.wait(lock, [&] { return run->finished == run->count; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A sleeping worker or a full pool will take the job from the queue, so no thread is started.
  if (idle_ > 0 || threads_.size() >= maxThreads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    threads_.push_back(startThread_([this] { work(); }));
  } catch (...) {
    // The caller does the work itself; a helper no thread would ever take is not kept.
    if (threads_.empty()) jobs_.clear();
    lock.unlock();
    Logging::error("Could not start an engine worker thread: " +
                   platform::errorDescription(std::current_exception()));
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace dazivizi
