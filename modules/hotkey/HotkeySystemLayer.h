#pragma once

#include <cstdint>
#include <memory>

#include "modules/hotkey/HotkeyEventTarget.h"
#include "modules/hotkey/HotkeyOperatingSystem.h"

namespace quorvane {

// The registry's operating-system layer over a hot-key event target: every key combination
// gets its own event handler, which claims only the events of its own hot-key identifier, and
// modifier triggers are served by the target's flags monitors.
class HotkeySystemLayer final : public HotkeyOperatingSystem {
 public:
  // The signature of every hot key that the application registers.
  static constexpr std::uint32_t signature = HotkeyEventTarget::fourCharCode("Qvrn");

  explicit HotkeySystemLayer(std::shared_ptr<HotkeyEventTarget> target);

  std::shared_ptr<RegistrationHandle> registerCombo(const KeyCombo& combo, Callback onPress,
                                                    Callback onRelease) override;
  void unregisterCombo(const std::shared_ptr<RegistrationHandle>& handle) override;
  std::shared_ptr<MonitorHandle> addGlobalMonitor(FlagsCallback callback) override;
  std::shared_ptr<MonitorHandle> addLocalMonitor(FlagsCallback callback) override;
  std::shared_ptr<MonitorHandle> addKeyDownMonitor(KeyDownCallback callback) override;
  void removeMonitor(const std::shared_ptr<MonitorHandle>& handle) override;

 private:
  class Registration;
  class Monitor;

  std::shared_ptr<MonitorHandle> addMonitor(HotkeyEventTarget::MonitorScope scope,
                                            FlagsCallback callback);

  std::shared_ptr<HotkeyEventTarget> target_;
  // The last hot-key identifier handed out; failed attempts use one up too.
  std::uint32_t nextID_ = 0;
};

}  // namespace quorvane
