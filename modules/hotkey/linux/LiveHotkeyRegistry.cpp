/*
 * Wires the live hot-key registry: an X11 event target opened on the default display feeds the
 * system layer, and the XInput permission provider answers through the same executor.
 */
#include "modules/hotkey/linux/LiveHotkeyRegistry.h"

#include <utility>

#include "modules/hotkey/HotkeySystemLayer.h"
#include "modules/hotkey/linux/XInputPermissionProvider.h"

namespace quorvane {

LiveHotkeyRegistry makeLiveHotkeyRegistry(std::shared_ptr<platform::MainExecutor> executor) {
  auto events = X11HotkeyEventTarget::open(executor);
  auto registry =
      HotkeyRegistry::create(std::make_unique<XInputPermissionProvider>(std::move(executor)),
                             std::make_shared<HotkeySystemLayer>(events));
  return {std::move(events), std::move(registry)};
}

}  // namespace quorvane
