#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "modules/recorder/MicrophonePermissionProvider.h"

namespace quorvane {

class SettingsStore;

// Applies the preferred microphone to the recorder: "system-default" selects the system's
// default input, a device that has gone is replaced by the default (and the stored preference
// reset), and nothing is selected without microphone permission. Remembers the last selection
// error for the Settings window. Main-thread object.
class InputSelectionCoordinator final {
 public:
  enum class Outcome { selectedPreferred, fellBackToSystemDefault };
  // Selects a device by identifier, or the system's default for none; throws on failure.
  using Select = std::function<void(const std::optional<std::string>&)>;

  // The decision alone: the preferred device, then, only when it is unavailable, the default.
  static Outcome select(const std::string& preferredUID, const Select& select);

  // select() with its effects: absent without permission; a failure is remembered, logged and
  // rethrown; a fallback resets the store's preference if it still names the missing device.
  std::optional<Outcome> apply(const std::string& preferredUID,
                               MicrophonePermissionStatus permission, SettingsStore& store,
                               const Select& select);

  const std::exception_ptr& selectionError() const { return selectionError_; }
  void setSelectionError(std::exception_ptr error) { selectionError_ = std::move(error); }

 private:
  std::exception_ptr selectionError_;
};

}  // namespace quorvane
