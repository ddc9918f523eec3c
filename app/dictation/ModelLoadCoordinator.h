#pragma once

#include <functional>
#include <optional>
#include <string>

#include "modules/transcriber/ModelLoadProgress.h"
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

  // What the menu and Settings show while the model is set up, where the load's own texts say
  // too little: "Downloading speech model: 120 of 290 MB", "Converting speech model…". None
  // for the load itself and before any report.
  static std::optional<std::string> progressText(const std::optional<ModelLoadProgress>& progress);
  // The Settings text of a set-up that failed for a reason the user can act on: no network
  // (the model downloads once, and where a checkpoint folder is used offline), not enough disk
  // space (needed, free, where), an error from the hub (its status), a download cut off. None
  // for other failures.
  static std::optional<std::string> failureText(const std::optional<ModelLoadProgress>& progress);

 private:
  bool retryInFlight_ = false;
};

}  // namespace quorvane
