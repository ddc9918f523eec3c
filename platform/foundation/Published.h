#pragma once

#include <functional>
#include <utility>

#include "platform/foundation/Signal.h"

namespace platform {

// An observable value. set() first announces on the owner's will-change signal (if given), then
// hands the new value to the subscribers, and only then stores it: while either is delivered,
// get() still answers the old value. A new subscriber is handed the current value at once.
// Every set() announces, also when the value is unchanged. Single-threaded.
template <class T>
class Published {
 public:
  explicit Published(T initial, Signal<>* objectWillChange = nullptr)
      : value_(std::move(initial)), objectWillChange_(objectWillChange) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }

  void set(T value) {
    if (objectWillChange_) objectWillChange_->emit();
    changes_.emit(value);
    value_ = std::move(value);
  }

  // Calls `slot` with the current value now and with every value assigned later.
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> slot) {
    slot(value_);
    return changes_.connect(std::move(slot));
  }
  // Only the values assigned from now on.
  [[nodiscard]] Subscription subscribeToChanges(std::function<void(const T&)> slot) {
    return changes_.connect(std::move(slot));
  }

 private:
  T value_;
  Signal<>* objectWillChange_;
  Signal<T> changes_;
};

}  // namespace platform

namespace platform {

// What observers may do with a Published value: read and subscribe, not assign.
template <class T>
class PublishedView {
 public:
  explicit PublishedView(Published<T>& published) : published_(&published) {}
  const T& get() const { return published_->get(); }
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> slot) const {
    return published_->subscribe(std::move(slot));
  }
  [[nodiscard]] Subscription subscribeToChanges(std::function<void(const T&)> slot) const {
    return published_->subscribeToChanges(std::move(slot));
  }

 private:
  Published<T>* published_;
};

}  // namespace platform
