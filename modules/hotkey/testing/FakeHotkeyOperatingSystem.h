#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "modules/hotkey/HotkeyOperatingSystem.h"
#include "modules/hotkey/HotkeyRegistrationError.h"

namespace quorvane {

// A scriptable HotkeyOperatingSystem. It keeps every callback it was ever given, so a test can
// also play an event that the system delivers late, after the registration has ended.
class FakeHotkeyOperatingSystem final : public HotkeyOperatingSystem {
 public:
  struct Combo {
    KeyCombo combo;
    Callback onPress;
    Callback onRelease;
    std::shared_ptr<RegistrationHandle> handle;
    bool registered = true;
  };
  struct Monitor {
    bool global = true;
    // Flags monitors get the flag set, key-down monitors the pressed key's flags.
    bool keyDown = false;
    FlagsCallback callback;
    std::shared_ptr<MonitorHandle> handle;
    bool installed = true;
  };

  // Scripted answers.
  std::optional<HotkeyRegistrationError> comboFailure;  // registerCombo throws it
  bool globalMonitorsAvailable = true;
  bool localMonitorsAvailable = true;
  bool keyDownMonitorsAvailable = true;

  std::shared_ptr<RegistrationHandle> registerCombo(const KeyCombo& combo, Callback onPress,
                                                    Callback onRelease) override;
  void unregisterCombo(const std::shared_ptr<RegistrationHandle>& handle) override;
  std::shared_ptr<MonitorHandle> addGlobalMonitor(FlagsCallback callback) override;
  std::shared_ptr<MonitorHandle> addLocalMonitor(FlagsCallback callback) override;
  std::shared_ptr<MonitorHandle> addKeyDownMonitor(KeyDownCallback callback) override;
  void removeMonitor(const std::shared_ptr<MonitorHandle>& handle) override;

  // Every successful registerCombo and every installed monitor, in order.
  const std::vector<Combo>& combos() const { return combos_; }
  const std::vector<Monitor>& monitors() const { return monitors_; }
  std::size_t registerComboCalls() const { return registerComboCalls_; }
  std::size_t unregisterComboCalls() const { return unregisterComboCalls_; }
  std::size_t removeMonitorCalls() const { return removeMonitorCalls_; }
  std::size_t registeredComboCount() const;
  std::size_t installedMonitorCount() const;

  // The system's deliveries. press/release call the combination's callbacks, also after it was
  // unregistered (a late event). The flag senders reach the installed monitors of their scope.
  void press(std::size_t combo);
  void release(std::size_t combo);
  void sendGlobalFlags(ModifierFlags flags);
  void sendLocalFlags(ModifierFlags flags);
  // A key press with the modifier flags the key stands for (empty for an ordinary key), to the
  // installed key-down monitors.
  void sendKeyDown(ModifierFlags keyFlags = {});
  // Calls monitor `index` whether or not it is still installed.
  void sendFlagsTo(std::size_t index, ModifierFlags flags);

 private:
  std::shared_ptr<MonitorHandle> addMonitor(bool global, bool keyDown, FlagsCallback callback);
  void sendFlags(bool global, ModifierFlags flags);

  std::vector<Combo> combos_;
  std::vector<Monitor> monitors_;
  std::size_t registerComboCalls_ = 0;
  std::size_t unregisterComboCalls_ = 0;
  std::size_t removeMonitorCalls_ = 0;
};

}  // namespace quorvane
