#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "modules/hotkey/ModifierFlags.h"

namespace quorvane {

// Statuses of the hot-key event target. They are what the registry's errors carry.
struct HotkeyStatus {
  static constexpr std::int32_t noErr = 0;
  static constexpr std::int32_t eventInternalErr = -9868;
  static constexpr std::int32_t eventParameterNotFoundErr = -9870;
  static constexpr std::int32_t eventNotHandledErr = -9874;
  static constexpr std::int32_t eventHotKeyExistsErr = -9878;
  static constexpr std::int32_t eventHotKeyInvalidErr = -9879;
};

// The system's event dispatcher for hot keys and modifier-flag monitors, beneath
// HotkeySystemLayer. Hot keys are grabbed by key code and modifier mask (HotkeyKeyTable) under
// an identifier; each of their press and release events is offered to the installed handlers
// one after the other until one claims it by answering noErr. All calls and all deliveries
// happen on the main thread.
class HotkeyEventTarget {
 public:
  // Four-character codes are the 32-bit value of their characters, the first in the most
  // significant byte.
  static constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
  }
  static constexpr std::uint32_t kEventHotKeyPressed = 5;
  static constexpr std::uint32_t kEventHotKeyReleased = 6;

  struct HotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    friend bool operator==(const HotKeyID&, const HotKeyID&) = default;
  };

  // One hot-key event. Reading its identifier may fail with a status.
  struct Event {
    std::uint32_t kind = kEventHotKeyPressed;
    std::expected<HotKeyID, std::int32_t> hotKeyID = HotKeyID{};
  };

  // Answers noErr to claim the event, anything else to pass it on.
  using EventHandler = std::function<std::int32_t(const Event& event)>;
  using HandlerRef = std::uint64_t;
  using HotKeyRef = std::uint64_t;
  using MonitorRef = std::uint64_t;

  struct InstallResult {
    std::int32_t status = HotkeyStatus::noErr;
    std::optional<HandlerRef> handler;
  };
  struct HotKeyResult {
    std::int32_t status = HotkeyStatus::noErr;
    std::optional<HotKeyRef> hotKey;
  };

  // Who a flags monitor hears: key changes meant for other applications, or for this one.
  enum class MonitorScope { global, local };

  virtual ~HotkeyEventTarget() = default;

  virtual bool isMainThread() const = 0;

  virtual InstallResult installEventHandler(EventHandler handler) = 0;
  virtual void removeEventHandler(HandlerRef handler) = 0;
  // Grabs the key combination. A combination that the system or another application already
  // holds is refused with a status.
  virtual HotKeyResult registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifierMask,
                                           HotKeyID id) = 0;
  virtual void unregisterEventHotKey(HotKeyRef hotKey) = 0;

  // Calls `callback` with the complete modifier-flag set at every flags change; absent when no
  // monitor can be installed.
  virtual std::optional<MonitorRef> addFlagsMonitor(
      MonitorScope scope, std::function<void(ModifierFlags)> callback) = 0;
  virtual void removeFlagsMonitor(MonitorRef monitor) = 0;

  // Calls `callback` at every key press (not at its auto-repeat), whichever window has the focus,
  // with the modifier flags that the pressed key stands for (empty for an ordinary key), so that
  // a key pressed while a modifier trigger is held can be told apart from the trigger's own;
  // absent when no monitor can be installed.
  virtual std::optional<MonitorRef> addKeyDownMonitor(
      std::function<void(ModifierFlags keyFlags)> callback) = 0;
  virtual void removeKeyDownMonitor(MonitorRef monitor) = 0;
};

}  // namespace quorvane
