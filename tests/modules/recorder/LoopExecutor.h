#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/foundation/Executor.h"

namespace quorvane::testing {

// A real event loop on the thread that made it, for tests that wait on real devices: posts from
// any thread wake it, timers run on the steady clock. run() blocks until a condition holds.
class LoopExecutor final : public platform::MainExecutor {
 public:
  LoopExecutor() : thread_(std::this_thread::get_id()) {}

  void post(platform::Job job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  platform::TimerHandle postAfter(platform::Duration delay, platform::Job job) override {
    auto state = std::make_shared<platform::TimerHandle::State>();
    std::lock_guard lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, Timer{std::move(job), state});
    return platform::TimerHandle(state);
  }

  bool isMainThread() const override { return std::this_thread::get_id() == thread_; }

  // Runs jobs and due timers until `done` holds (true) or `limit` has passed (false).
  bool run(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      platform::Job next;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          const auto now = std::chrono::steady_clock::now();
          while (!timers_.empty() && timers_.begin()->second.state->cancelled)
            timers_.erase(timers_.begin());
          if (!jobs_.empty()) {
            next = std::move(jobs_.front());
            jobs_.pop_front();
            break;
          }
          if (!timers_.empty() && timers_.begin()->first <= now) {
            auto node = timers_.extract(timers_.begin());
            node.mapped().state->fired = true;
            next = std::move(node.mapped().job);
            break;
          }
          if (now >= deadline) return false;
          auto wakeAt = deadline;
          if (!timers_.empty()) wakeAt = std::min(wakeAt, timers_.begin()->first);
          wake_.wait_until(lock, wakeAt);
        }
      }
      next();
    }
    return true;
  }

 private:
  struct Timer {
    platform::Job job;
    std::shared_ptr<platform::TimerHandle::State> state;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<platform::Job> jobs_;
  std::multimap<std::chrono::steady_clock::time_point, Timer> timers_;
  std::thread::id thread_;
};

}  // namespace quorvane::testing
