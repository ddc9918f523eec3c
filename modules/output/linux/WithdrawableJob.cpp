/*
 * A four-stage state machine under one mutex. The job moves from pending to effecting to finished,
 * the caller moves pending to withdrawn, and finish() wakes the waiting caller.
 */
#include "modules/output/linux/WithdrawableJob.h"

namespace quorvane {

bool WithdrawableJob::isWanted() {
  const std::lock_guard lock(mutex_);
  return stage_ == Stage::pending;
}

bool WithdrawableJob::beginEffect() {
  const std::lock_guard lock(mutex_);
  if (stage_ != Stage::pending) return false;
  stage_ = Stage::effecting;
  return true;
}

void WithdrawableJob::finish(bool succeeded) {
  {
    const std::lock_guard lock(mutex_);
    if (stage_ == Stage::withdrawn || stage_ == Stage::finished) return;
    stage_ = Stage::finished;
    succeeded_ = succeeded;
  }
  changed_.notify_all();
}

bool WithdrawableJob::await(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return stage_ == Stage::finished; });
  // A job still pending at the deadline never began, so withdrawing it here makes any later
  // beginEffect() fail. An effecting job is instead waited for with no limit.
  if (stage_ == Stage::pending) {
    stage_ = Stage::withdrawn;
    return false;
  }
  changed_.wait(lock, [this] { return stage_ == Stage::finished; });
  return succeeded_;
}

}  // namespace quorvane
