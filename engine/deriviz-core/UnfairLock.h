#pragma once

#include <mutex>
#include <type_traits>

namespace deriviz {

// A non-recursive mutual-exclusion lock, used only through withLock(). Shared by reference:
// holders keep a std::shared_ptr to one lock.
class UnfairLock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs `body` while holding the lock and returns its result. An exception from `body` passes
  // to the caller after the lock is released. `body` must not take this lock again.
  template <class Body>
  auto withLock(Body&& body) -> std::invoke_result_t<Body&> {
    std::lock_guard guard(mutex_);
    return body();
  }

 private:
  std::mutex mutex_;
};

}  // namespace deriviz
