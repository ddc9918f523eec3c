#pragma once

#include <optional>

#include "app/dictation/DictationMode.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The token of the one preparation that may run at a time: its identifier and mode, present
// together or absent together.
class DictationPreparation final {
 public:
  // A fresh identifier when nothing runs; nothing (and no change) otherwise.
  std::optional<platform::Uuid> begin(DictationMode mode);
  bool isCurrent(const platform::Uuid& id) const { return id_ && *id_ == id; }
  // Clears the token when `id` is the running preparation.
  bool complete(const platform::Uuid& id);
  void cancel();

  const std::optional<DictationMode>& mode() const { return mode_; }

 private:
  std::optional<platform::Uuid> id_;
  std::optional<DictationMode> mode_;
};

}  // namespace quorvane
