#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvane {

// One job that a caller hands to another thread and waits for a bounded time. A caller that
// gives up withdraws the job: it is never begun afterwards, so a caller told "failed" never sees
// the job's effect turn up later. A job that has already begun its effect (its first write to
// another program) is waited for to its end instead; the job's own calls are bounded, and the
// answer then tells what happened. Any thread.
class WithdrawableJob {
 public:
  using Clock = std::chrono::steady_clock;

  // The job's side. Whether the caller still waits; false: withdrawn, do nothing.
  bool isWanted();
  // Just before the first effect; false: withdrawn meanwhile, stop without one.
  bool beginEffect();
  // The job's answer; ignored once it was withdrawn.
  void finish(bool succeeded);

  // The caller's side: the job's answer when it finishes by `deadline`, or later when it had
  // begun its effect by then; otherwise false, and the job is withdrawn.
  bool await(Clock::time_point deadline);

 private:
  enum class Stage { pending, effecting, finished, withdrawn };

  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::pending;
  bool succeeded_ = false;
};

}  // namespace quorvane
