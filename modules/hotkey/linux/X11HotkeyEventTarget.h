#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "modules/hotkey/HotkeyEventTarget.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// The hot-key event target on X11, over a private Xlib connection of its own.
// - Hot keys are passive key grabs on the root window, taken with and without CapsLock and
//   NumLock so that the lock keys do not change what a shortcut is. A grab that another client
//   holds is detected (by trapping the protocol error) and refused.
// - Detectable auto-repeat is on, so a held key gives one press and one release.
// - Flags monitors follow XInput2 raw key events, which report every key whichever window has
//   the focus, this application's own windows included: global monitors hear every change, and
//   local ones have nothing to add and are never called. The Fn flag follows the key whose
//   keysym is XF86Fn where the keyboard has one, else the Right Control key. Key-down monitors
//   hear every press from the same raw events, with the flags of the key pressed.
// The main loop watches fileDescriptor() and calls processPendingEvents() when it is readable.
// Main-thread object; events are delivered from within processPendingEvents().
class X11HotkeyEventTarget final : public HotkeyEventTarget,
                                   public std::enable_shared_from_this<X11HotkeyEventTarget> {
 public:
  // Opens the display `displayName` (the DISPLAY variable when empty). When it cannot be opened
  // the target is still made: it installs no handler and no monitor. `executor` (absent allowed)
  // is used to process events that Xlib has already queued while the target waited for the
  // server, which the descriptor alone would not announce.
  static std::shared_ptr<X11HotkeyEventTarget> open(
      std::shared_ptr<platform::MainExecutor> executor, const std::string& displayName = {});
  // True when `displayName` can be opened and offers XInput 2.
  static bool displayOffersXInput2(const std::string& displayName = {});

  ~X11HotkeyEventTarget() override;
  X11HotkeyEventTarget(const X11HotkeyEventTarget&) = delete;
  X11HotkeyEventTarget& operator=(const X11HotkeyEventTarget&) = delete;

  bool isConnected() const;
  // The connection's descriptor; -1 without a connection.
  int fileDescriptor() const;
  // Reads and delivers every event the connection has; returns at once when there is none.
  void processPendingEvents();
  // The key code that counts as Fn, if the keyboard has one.
  std::optional<unsigned> fnKeyCode() const;
  // Whether that key is the Right Control key (the keyboard has no XF86Fn key).
  bool fnIsRightControl() const;

  bool isMainThread() const override;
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

  // Watches presses of the key with `keysym` (an X keysym such as XK_Escape) from the same raw
  // events, whichever window has the focus: one call per press, none for auto-repeat. Absent
  // without a connection or XInput 2.
  std::optional<MonitorRef> addKeyPressMonitor(unsigned long keysym,
                                               std::function<void()> callback);
  void removeKeyPressMonitor(MonitorRef monitor);

 private:
  struct Impl;
  explicit X11HotkeyEventTarget(std::shared_ptr<platform::MainExecutor> executor);

  void keyChanged(unsigned keycode, bool down);
  void dispatch(const Event& event);
  void notifyFlags(ModifierFlags flags);
  void notifyKeyPress(unsigned keycode);
  bool startRawEvents();
  void stopRawEventsWhenUnused();
  void wakeIfEventsQueued();

  std::shared_ptr<platform::MainExecutor> executor_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
