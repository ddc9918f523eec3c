#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/deriviz-core/JsonCoding.h"
#include "engine/deriviz-core/UnfairLock.h"

namespace deriviz {

// One value behind its own lock, so a field of a shared object can be read and written from
// several threads. Reads copy the value out; writes replace it; an in-place change goes through
// modify(), which runs the whole read-change-write under the lock so no concurrent change is
// lost. A copy of the wrapper shares the lock of its source and holds its own copy of the value.
// Coded as the bare value: the lock adds nothing to the document.
template <class T>
class PropertyLock {
 public:
  explicit PropertyLock(T wrappedValue)
      : lock_(std::make_shared<UnfairLock>()), value_(std::move(wrappedValue)) {}

  PropertyLock(const PropertyLock& other)
      : lock_(other.lock_), value_(other.lock_->withLock([&] { return other.value_; })) {}
  PropertyLock& operator=(const PropertyLock& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  // The value, copied out under the lock.
  T get() const {
    return lock_->withLock([&] { return value_; });
  }
  // Replaces the value under the lock; the old value is released inside the lock.
  void set(T newValue) {
    lock_->withLock([&] { value_ = std::move(newValue); });
  }
  // Runs `change` on the stored value while holding the lock and returns its result. `change`
  // must not touch this property again (the lock is not recursive).
  template <class Change>
  auto modify(Change&& change) -> std::invoke_result_t<Change&, T&> {
    return lock_->withLock([&]() -> decltype(auto) { return change(value_); });
  }
  // Reads a part of the value under the lock without copying all of it.
  template <class Read>
  auto read(Read&& reader) const -> std::invoke_result_t<Read&, const T&> {
    return lock_->withLock([&]() -> decltype(auto) { return reader(std::as_const(value_)); });
  }

  // The value encodes itself under the lock, with no container of the wrapper's own.
  Json encode() const {
    return lock_->withLock([&] { return Coding<T>::encode(value_); });
  }
  // A new wrapper with a new lock; fails exactly when decoding the bare value fails.
  static PropertyLock decode(const Json& json, std::string_view where) {
    return PropertyLock(Coding<T>::decode(json, where));
  }

 private:
  std::shared_ptr<UnfairLock> lock_;
  T value_;
};

}  // namespace deriviz
