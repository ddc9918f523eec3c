#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dazivizi {

// The engine's own bounded pool of worker threads, on which batches and multi-file loads run
// their inputs side by side. Threads are started when work first asks for them, up to the
// pool's size, and then stay until the pool goes.
//
// forEach() runs work on the calling thread as well, and the pool's workers only join in: a call
// finishes even when no worker is free or none can be started, and a body may call forEach()
// again (a batch inside a batch) without waiting on a worker that waits on it.
class WorkerPool {
 public:
  // Starts a thread running `work`. Throws (std::system_error) when no thread can be started.
  using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

  // A pool of at most `maxThreads` threads (at least one); `startThread` defaults to
  // constructing a std::thread.
  explicit WorkerPool(std::size_t maxThreads, ThreadStarter startThread = {});
  // Lets the workers finish the job in hand and joins them; queued helpers are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, one thread per online processor, at most 16.
  static std::shared_ptr<WorkerPool> shared();

  std::size_t maxThreads() const { return maxThreads_; }
  // The threads started so far.
  std::size_t threadCount() const;

  // Calls body(i) once for every i < count, at most `parallelism` calls at a time (0 counts as
  // 1; the calling thread is one of them), and returns when every call has returned. Never
  // throws: a worker that cannot be started is logged and leaves its share to the others, and an
  // exception escaping a body is logged and ends that call only.
  void forEach(std::size_t count, std::size_t parallelism,
               const std::function<void(std::size_t)>& body) noexcept;

 private:
  struct Run;
  static void drain(Run& run) noexcept;
  // Queues a helper; starts a thread for it when none is idle and the pool may grow.
  void submit(std::function<void()> job);
  void work();

  const std::size_t maxThreads_;
  ThreadStarter startThread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace dazivizi
