#pragma once

#include <functional>
#include <memory>
#include <string>

#include "modules/hotkey/PermissionProvider.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// X11 has no Input Monitoring grant: watching other applications' keys needs only a display
// that offers XInput 2. The status is granted when the display can be opened with XInput 2 and
// denied otherwise, read afresh each time; a request asks nobody and answers the same status on
// the main thread, after the call has returned.
class XInputPermissionProvider final : public PermissionProvider {
 public:
  explicit XInputPermissionProvider(std::shared_ptr<platform::MainExecutor> executor,
                                    std::string displayName = {});

  InputMonitoringStatus currentStatus() const override;
  void requestAccess(std::function<void(InputMonitoringStatus)> completion) override;

 private:
  std::shared_ptr<platform::MainExecutor> executor_;
  std::string displayName_;
};

}  // namespace quorvane
