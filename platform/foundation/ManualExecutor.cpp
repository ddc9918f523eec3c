/*
 * Runs a test's main-thread work on virtual time: posted jobs wait in a FIFO deque, timers in a
 * multimap keyed by deadline then sequence number, all under one mutex. runOne() takes one job
 * under the lock and runs it after releasing the lock, always preferring a posted job over a due
 * timer; runUntilIdle() and advance() are loops over it. Cancelling a timer only flags its shared
 * state, and cancelled timers are erased only when they reach the front of the map.
 */
#include "platform/foundation/ManualExecutor.h"

#include <stdexcept>

namespace platform {

void TimerHandle::cancel() {
  // Only flags the timer; the executor erases it when it reaches the front of the map.
  if (state_) state_->cancelled = true;
}

bool TimerHandle::isPending() const {
  return state_ && !state_->cancelled && !state_->fired;
}

ManualExecutor::ManualExecutor() : mainThread_(std::this_thread::get_id()) {}

ManualExecutor::~ManualExecutor() {
  // Jobs may own task frames whose destructors post again; drop everything outside the lock.
  std::deque<Job> posted;
  decltype(timers_) timers;
  {
    std::lock_guard lock(mutex_);
    posted.swap(posted_);
    timers.swap(timers_);
  }
}

void ManualExecutor::post(Job job) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(job));
}

TimerHandle ManualExecutor::postAfter(Duration delay, Job job) {
  auto state = std::make_shared<TimerHandle::State>();
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  // A negative delay makes the timer due now. The sequence number breaks ties: two timers due at 5
  // ms, scheduled as 3 then 4, run 3 first.
  timers_.emplace(std::pair{now_ + delay, sequence_++}, Timer{std::move(job), state});
  return TimerHandle(state);
}

bool ManualExecutor::isMainThread() const {
  return std::this_thread::get_id() == mainThread_;
}

bool ManualExecutor::runOne() {
  Job job;
  {
    std::lock_guard lock(mutex_);
    // Cancelled timers are dropped as they are met.
    while (!timers_.empty() && timers_.begin()->second.state->cancelled)
      timers_.erase(timers_.begin());
    if (!posted_.empty()) {
      job = std::move(posted_.front());
      posted_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= now_) {
      // Extracted before running, so the job may schedule new timers freely; fired makes
      // isPending() answer false from now on.
      auto node = timers_.extract(timers_.begin());
      node.mapped().state->fired = true;
      job = std::move(node.mapped().job);
    } else {
      return false;
    }
  }
  // Runs without the lock, so the job may post or schedule more work without deadlocking.
  job();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (runOne()) ++count;
  return count;
}

std::size_t ManualExecutor::advance(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("ManualExecutor::advance: negative time");
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  // Work already due at the starting time runs before any time passes.
  std::size_t count = runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      while (!timers_.empty() && timers_.begin()->second.state->cancelled)
        timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first.first > target) {
        now_ = target;
        break;
      }
      // Time steps to each deadline in turn: from 0, with timers at 10 and 30, advance(20) runs
      // the first at 10, then stops at 20.
      now_ = std::max(now_, timers_.begin()->first.first);
    }
    count += runUntilIdle();
  }
  return count + runUntilIdle();
}

Duration ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  // Cancelled timers still waiting in the map are not counted.
  for (const auto& [key, timer] : timers_) live += timer.state->cancelled ? 0 : 1;
  return posted_.size() + live;
}

std::optional<Duration> ManualExecutor::nextDeadline() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, timer] : timers_) {
    if (!timer.state->cancelled) return key.first;
  }
  return std::nullopt;
}

}  // namespace platform
