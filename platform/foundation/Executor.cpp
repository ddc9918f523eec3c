#include "platform/foundation/Executor.h"

#include <mutex>
#include <vector>

namespace platform {

void keepForever(std::shared_ptr<void> object) {
  static std::mutex mutex;
  // Never destroyed, and reachable from here, so a leak checker does not count what it holds.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(object));
}

}  // namespace platform
