#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/foundation/Executor.h"

namespace dazivizi {

// The engine's own worker for progress callbacks. Decoding hands it a report after every token,
// so handing over must not cost a system call each time: the worker is woken only from its idle
// sleep, and while reports keep coming it collects them every `pickUpInterval` on its own. A
// report is thus delivered at most that long after it was made, in order.
class ProgressDispatcher final : public platform::WorkerQueue {
 public:
  explicit ProgressDispatcher(
      std::chrono::microseconds pickUpInterval = std::chrono::milliseconds(2));
  ~ProgressDispatcher() override;
  ProgressDispatcher(const ProgressDispatcher&) = delete;
  ProgressDispatcher& operator=(const ProgressDispatcher&) = delete;

  void submit(platform::Job job) override;

 private:
  void work();

  const std::chrono::microseconds pickUpInterval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<platform::Job> jobs_;
  bool idle_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace dazivizi
