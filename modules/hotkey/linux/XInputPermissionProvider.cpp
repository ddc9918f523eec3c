#include "modules/hotkey/linux/XInputPermissionProvider.h"

#include <utility>

#include "modules/hotkey/linux/X11HotkeyEventTarget.h"

namespace quorvane {

XInputPermissionProvider::XInputPermissionProvider(std::shared_ptr<platform::MainExecutor> executor,
                                                   std::string displayName)
    : executor_(std::move(executor)), displayName_(std::move(displayName)) {}

InputMonitoringStatus XInputPermissionProvider::currentStatus() const {
  // Opens and closes a fresh connection on every call.
  return X11HotkeyEventTarget::displayOffersXInput2(displayName_) ? InputMonitoringStatus::granted
                                                                  : InputMonitoringStatus::denied;
}

void XInputPermissionProvider::requestAccess(
    std::function<void(InputMonitoringStatus)> completion) {
  // The status is read before returning; only the completion is deferred to the executor, which
  // must be set.
  const InputMonitoringStatus status = currentStatus();
  executor_->post([completion = std::move(completion), status] {
    if (completion) completion(status);
  });
}

}  // namespace quorvane
