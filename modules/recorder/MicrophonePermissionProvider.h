#pragma once

#include <functional>

namespace quorvane {

enum class MicrophonePermissionStatus { granted, denied, undetermined };

// Reads and requests the right to capture audio.
class MicrophonePermissionProvider {
 public:
  virtual ~MicrophonePermissionProvider() = default;
  // Answers at once; never asks the user.
  virtual MicrophonePermissionStatus currentStatus() const = 0;
  // Returns at once and calls `completion` exactly once, later, on the main thread, with granted
  // or denied (never undetermined).
  virtual void requestAccess(std::function<void(MicrophonePermissionStatus)> completion) = 0;
  // From now on `onChange` is called, later and on the main thread, whenever the status may have
  // changed (an input came or went); one call may stand for several changes. A provider that
  // hears of no such changes never calls it.
  virtual void observeChanges(std::function<void()> onChange) { (void)onChange; }
};

}  // namespace quorvane
