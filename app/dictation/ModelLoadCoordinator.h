#pragma once

#include <functional>

#include "modules/transcriber/TranscriberState.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// Decides when the speech model's load may be retried and keeps a second retry out while one
// runs. Main-thread object; admission and marking the retry in flight happen in one step.
class ModelLoadCoordinator final {
 public:
  bool canRetry(const TranscriberState& state, bool isBusy) const;
  // Runs `operation` when a retry is allowed and answers true once it succeeded; answers false
  // without running it otherwise. A failure of `operation` is passed on; either way the retry is
  // no longer in flight afterwards.
  platform::Task<bool> retry(TranscriberState state, bool isBusy,
                             std::function<platform::Task<void>()> operation);
  bool retryInFlight() const { return retryInFlight_; }

 private:
  bool retryInFlight_ = false;
};

}  // namespace quorvane
