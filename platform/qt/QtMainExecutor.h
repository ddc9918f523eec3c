#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/foundation/Executor.h"

class QObject;
class QSocketNotifier;

namespace platform {

// The live main executor: Qt's event loop on the thread that made the executor (the GUI thread).
// post() is safe from any thread; jobs run in FIFO order on the main thread.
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
  // in a cycle; jobs posted from now on are destroyed the same way.
  void close();

 private:
  void drain();

  // Posted jobs wait in our own locked queue and an eventfd wakes the loop: nothing allocated by
  // a posting thread travels through Qt's queue, so the hand-over is one that the thread
  // sanitizer can see.
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  int wakeFd_ = -1;
  QObject* context_ = nullptr;  // owns the timers and the notifier; lives on the main thread
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
