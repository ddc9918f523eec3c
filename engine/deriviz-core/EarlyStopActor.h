#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/foundation/Uuid.h"

namespace deriviz {

// The decoder's early-stop flags, one per decoding call, keyed by the call's UUID. The three
// operations act one at a time; a flag set on one thread is seen by the next read on another.
class EarlyStopActor {
 public:
  EarlyStopActor() = default;
  EarlyStopActor(const EarlyStopActor&) = delete;
  EarlyStopActor& operator=(const EarlyStopActor&) = delete;

  // Stores `value` as the flag of `id`, replacing any earlier one.
  void set(bool value, const platform::Uuid& id);
  // The flag of `id`; false when it has none.
  bool get(const platform::Uuid& id) const;
  // Removes the flag of `id` and answers it; absent when there was none.
  std::optional<bool> remove(const platform::Uuid& id);
  // How many calls hold a flag.
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<platform::Uuid, bool> shouldStop_;
};

}  // namespace deriviz
