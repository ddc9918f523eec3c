#pragma once

#include <memory>
#include <thread>

#include "platform/foundation/Executor.h"

class QObject;

namespace platform {

// The live main executor: Qt's event loop on the thread that made the executor (the GUI thread).
// post() is safe from any thread; jobs run in FIFO order on the main thread.
//
// Jobs hold main-thread objects (task frames and their owners), and Qt's objects may only be
// touched on their own thread, so nothing of either is destroyed on another thread: a job
// refused there once the executor is closed is kept instead, and when the last reference to the
// executor goes on another thread, its event-loop objects and queued jobs are left to the main
// thread (destroyed there if the loop runs again, else never).
class QtMainExecutor final : public MainExecutor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(Job job) override;
  TimerHandle postAfter(Duration delay, Job job) override;
  bool isMainThread() const override;

  // For the end of the application, on the main thread once its event loop has ended: the jobs
  // still queued and the timers still pending are destroyed without running, so the task frames
  // they hold let go of their owners (which hold this executor) instead of keeping them all alive
  // in a cycle; jobs posted from now on are refused.
  void close();

 private:
  // Posted jobs wait in our own locked queue and an eventfd wakes the loop: nothing allocated by
  // a posting thread travels through Qt's queue, so the hand-over is one that the thread
  // sanitizer can see. Shared with the loop's notifier, which may outlive the executor.
  struct Queue;

  std::thread::id mainThread_;
  std::shared_ptr<Queue> queue_;
  QObject* context_ = nullptr;  // owns the timers and the notifier; lives on the main thread
};

}  // namespace platform
