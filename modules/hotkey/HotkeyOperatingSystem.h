#pragma once

#include <functional>
#include <memory>

#include "modules/hotkey/KeyCombo.h"
#include "modules/hotkey/ModifierFlags.h"

namespace quorvane {

// The hot keys and modifier-flag monitors of the operating system, as the hotkey registry needs
// them. Every operation is called on the main thread, and every callback runs there.
class HotkeyOperatingSystem {
 public:
  // Opaque handles: only the layer that made one looks inside it.
  class RegistrationHandle {
   public:
    virtual ~RegistrationHandle() = default;
  };
  class MonitorHandle {
   public:
    virtual ~MonitorHandle() = default;
  };

  using Callback = std::function<void()>;
  using FlagsCallback = std::function<void(ModifierFlags)>;
  // The modifier flags that the pressed key stands for; empty for an ordinary key.
  using KeyDownCallback = std::function<void(ModifierFlags keyFlags)>;

  virtual ~HotkeyOperatingSystem() = default;

  // Registers `combo` as a global hot key. Every press then calls `onPress` and every release
  // `onRelease` until unregisterCombo() is called with the returned handle. Throws
  // HotkeyRegistrationError; a failed attempt leaves nothing registered.
  virtual std::shared_ptr<RegistrationHandle> registerCombo(const KeyCombo& combo, Callback onPress,
                                                            Callback onRelease) = 0;
  // Ends a registration; handles that this layer did not make are ignored.
  virtual void unregisterCombo(const std::shared_ptr<RegistrationHandle>& handle) = 0;

  // A monitor of the complete modifier-flag set at every flags change delivered to other
  // applications (global) or to this one (local). Null when no monitor could be installed.
  virtual std::shared_ptr<MonitorHandle> addGlobalMonitor(FlagsCallback callback) = 0;
  virtual std::shared_ptr<MonitorHandle> addLocalMonitor(FlagsCallback callback) = 0;
  // A monitor of every key press (not its auto-repeat) wherever the focus is. Null when no
  // monitor could be installed. Removed by removeMonitor() like the flags monitors.
  virtual std::shared_ptr<MonitorHandle> addKeyDownMonitor(KeyDownCallback callback) = 0;
  virtual void removeMonitor(const std::shared_ptr<MonitorHandle>& handle) = 0;
};

}  // namespace quorvane
