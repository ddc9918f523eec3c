#pragma once

#include <functional>

#include "modules/hotkey/InputMonitoringStatus.h"

namespace quorvane {

// Reads and requests the Input Monitoring permission.
class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;

  virtual InputMonitoringStatus currentStatus() const = 0;
  // Asks for the permission and calls `completion` once with the answer.
  virtual void requestAccess(std::function<void(InputMonitoringStatus)> completion) = 0;
};

}  // namespace quorvane
