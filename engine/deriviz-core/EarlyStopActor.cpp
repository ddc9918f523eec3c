/*
 * Keeps the flags in one map behind one mutex, so each operation sees the writes of the others; a
 * flag stays until remove() takes it out.
 */
#include "engine/deriviz-core/EarlyStopActor.h"

namespace deriviz {

void EarlyStopActor::set(bool value, const platform::Uuid& id) {
  std::lock_guard lock(mutex_);
  shouldStop_[id] = value;
}

bool EarlyStopActor::get(const platform::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto found = shouldStop_.find(id);
  // An absent id and a stored false both read as false; only remove() tells them apart.
  return found != shouldStop_.end() && found->second;
}

std::optional<bool> EarlyStopActor::remove(const platform::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto found = shouldStop_.find(id);
  if (found == shouldStop_.end()) return std::nullopt;
  bool value = found->second;
  shouldStop_.erase(found);
  return value;
}

std::size_t EarlyStopActor::count() const {
  std::lock_guard lock(mutex_);
  return shouldStop_.size();
}

}  // namespace deriviz
