#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "modules/hotkey/HotkeyEventTarget.h"

namespace quorvane {

// A scriptable hot-key event target: records what was installed and grabbed, and dispatches
// events through the installed handlers the way the system does.
class FakeHotkeyEventTarget final : public HotkeyEventTarget {
 public:
  struct InstalledHandler {
    HandlerRef ref;
    EventHandler handler;
  };
  struct GrabbedHotKey {
    HotKeyRef ref;
    std::uint32_t keyCode;
    std::uint32_t modifierMask;
    HotKeyID id;
  };
  struct FlagsMonitor {
    MonitorRef ref;
    MonitorScope scope;
    std::function<void(ModifierFlags)> callback;
  };

  // Scripted answers for the next calls.
  InstallResult installAnswer{HotkeyStatus::noErr, std::nullopt};  // a ref is made when absent
  bool installGivesNoRef = false;
  std::int32_t registerStatus = HotkeyStatus::noErr;
  bool registerGivesNoRef = false;
  bool monitorsAvailable = true;
  bool mainThread = true;

  bool isMainThread() const override { return mainThread; }
  InstallResult installEventHandler(EventHandler handler) override;
  void removeEventHandler(HandlerRef handler) override;
  HotKeyResult registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifierMask,
                                   HotKeyID id) override;
  void unregisterEventHotKey(HotKeyRef hotKey) override;
  std::optional<MonitorRef> addFlagsMonitor(MonitorScope scope,
                                            std::function<void(ModifierFlags)> callback) override;
  void removeFlagsMonitor(MonitorRef monitor) override;
  std::optional<MonitorRef> addKeyDownMonitor(
      std::function<void(ModifierFlags keyFlags)> callback) override;
  void removeKeyDownMonitor(MonitorRef monitor) override;

  const std::vector<InstalledHandler>& handlers() const { return handlers_; }
  std::size_t keyDownMonitorCount() const { return keyDownMonitors_.size(); }
  const std::vector<GrabbedHotKey>& hotKeys() const { return hotKeys_; }
  const std::vector<FlagsMonitor>& monitors() const { return monitors_; }
  // Every identifier that registerEventHotKey was asked for, failed attempts included.
  const std::vector<HotKeyID>& requestedIDs() const { return requestedIDs_; }
  int removedHandlers() const { return removedHandlers_; }
  int unregisteredHotKeys() const { return unregisteredHotKeys_; }

  // Offers `event` to the installed handlers in order until one answers noErr; the answers of
  // the handlers that were asked, in order.
  std::vector<std::int32_t> deliver(const Event& event);
  // Sends `flags` to the installed monitors of `scope`.
  void sendFlags(MonitorScope scope, ModifierFlags flags);
  // A key press reaching the installed key-down monitors; `keyFlags` is what the key stands for.
  void sendKeyDown(ModifierFlags keyFlags);

 private:
  std::uint64_t lastRef_ = 0;
  std::vector<InstalledHandler> handlers_;
  std::vector<GrabbedHotKey> hotKeys_;
  std::vector<FlagsMonitor> monitors_;
  std::vector<std::pair<MonitorRef, std::function<void(ModifierFlags)>>> keyDownMonitors_;
  std::vector<HotKeyID> requestedIDs_;
  int removedHandlers_ = 0;
  int unregisteredHotKeys_ = 0;
};

}  // namespace quorvane
