#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "modules/hotkey/HotkeyOperatingSystem.h"
#include "modules/hotkey/HotkeyRegistrationError.h"
#include "modules/hotkey/InputMonitoringStatus.h"
#include "modules/hotkey/KeyCombo.h"
#include "modules/hotkey/ModifierTrigger.h"
#include "modules/hotkey/PermissionProvider.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The application's only door to global keyboard triggers: key combinations registered as
// system hot keys, and modifier-only triggers (Fn) derived from modifier-flag changes. Also
// reads and requests the Input Monitoring permission. It never checks the permission itself.
// Main-thread object, owned by a shared_ptr; nothing it hands the system layer keeps it alive.
class HotkeyRegistry final : public std::enable_shared_from_this<HotkeyRegistry> {
 public:
  using RegistrationError = HotkeyRegistrationError;
  using Callback = std::function<void()>;

  // Stands for one registration. Only the registry makes tokens.
  struct RegistrationToken {
    platform::Uuid id;
    friend bool operator==(const RegistrationToken&, const RegistrationToken&) = default;
  };

  static std::shared_ptr<HotkeyRegistry> create(
      std::unique_ptr<PermissionProvider> permissionProvider,
      std::shared_ptr<HotkeyOperatingSystem> os);
  ~HotkeyRegistry();
  HotkeyRegistry(const HotkeyRegistry&) = delete;
  HotkeyRegistry& operator=(const HotkeyRegistry&) = delete;

  // Registers a global key combination reporting its press and its release. Throws the system
  // layer's error unchanged (and logs it); nothing is stored then.
  RegistrationToken registerCombo(const KeyCombo& combo, Callback onPress, Callback onRelease);
  // Installs the trigger's two flags-changed monitors. Throws
  // RegistrationError::modifierMonitorUnavailable when either cannot be installed.
  // With `onChord`, a key-down monitor too: the first other key pressed while the trigger is
  // held calls `onChord` once for that hold (the user's key combination, such as Control-C with
  // Right Control standing for Fn); the release is still reported.
  RegistrationToken registerModifierTrigger(ModifierTrigger trigger, Callback onPress,
                                            Callback onRelease, Callback onChord = {});
  // Removes the registration; a token that no longer stands (or another registry's) does nothing.
  void unregister(const RegistrationToken& token);

  // Asked afresh at every read.
  InputMonitoringStatus inputMonitoringPermission() const;
  void requestInputMonitoringPermission(std::function<void(InputMonitoringStatus)> completion);

  std::size_t activeRegistrationCount() const;

 private:
  struct ModifierMonitorEntry {
    ModifierTrigger trigger = ModifierTrigger::fn;
    std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> globalHandle;
    std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> localHandle;
    bool isPressed = false;
    Callback onPress;
    Callback onRelease;
    std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> keyDownHandle;
    // Another key went down during this hold; reset at each press.
    bool isChorded = false;
    Callback onChord;
  };

  HotkeyRegistry(std::unique_ptr<PermissionProvider> permissionProvider,
                 std::shared_ptr<HotkeyOperatingSystem> os);

  void handleFlagsChanged(ModifierFlags flags, const platform::Uuid& tokenID);
  void handleKeyDown(ModifierFlags keyFlags, const platform::Uuid& tokenID);
  void removeMonitors(const ModifierMonitorEntry& entry);

  std::map<platform::Uuid, std::shared_ptr<HotkeyOperatingSystem::RegistrationHandle>>
      carbonEntries_;
  std::map<platform::Uuid, ModifierMonitorEntry> monitorEntries_;
  std::unique_ptr<PermissionProvider> permissionProvider_;
  std::shared_ptr<HotkeyOperatingSystem> os_;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::HotkeyRegistry::RegistrationToken> {
  std::size_t operator()(const quorvane::HotkeyRegistry::RegistrationToken& token) const noexcept {
    // FNV-1a over the identifier's bytes.
    std::size_t hash = 14695981039346656037ULL;
    for (auto byte : token.id.bytes()) {
      hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
  }
};
