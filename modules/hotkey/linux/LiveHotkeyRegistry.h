#pragma once

#include <memory>

#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/hotkey/linux/X11HotkeyEventTarget.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// The registry as the application runs it: the X11 event target beneath the system layer, and
// the XInput permission provider. The main loop watches `events->fileDescriptor()` and calls
// `events->processPendingEvents()` whenever it is readable.
struct LiveHotkeyRegistry {
  std::shared_ptr<X11HotkeyEventTarget> events;
  std::shared_ptr<HotkeyRegistry> registry;
};

LiveHotkeyRegistry makeLiveHotkeyRegistry(std::shared_ptr<platform::MainExecutor> executor);

}  // namespace quorvane
