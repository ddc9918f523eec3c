/*
 * Keeps every combination and monitor it is given in vectors that only ever grow, so an index
 * handed to press, release or sendFlagsTo stays valid for the fake's whole life. Unregistering or
 * removing only clears the entry's flag and counts the call. press, release and sendFlagsTo call
 * stored callbacks without checking that flag. The two flag senders and sendKeyDown reach only
 * installed monitors of the matching kind.
 */
#include "modules/hotkey/testing/FakeHotkeyOperatingSystem.h"

#include <algorithm>
#include <utility>

namespace quorvane {

std::shared_ptr<HotkeyOperatingSystem::RegistrationHandle> FakeHotkeyOperatingSystem::registerCombo(
    const KeyCombo& combo, Callback onPress, Callback onRelease) {
  ++registerComboCalls_;
  // The throw comes after the call is counted and before anything is stored, so a failed attempt
  // raises registerComboCalls but adds no entry to combos.
  if (comboFailure) throw *comboFailure;
  auto handle = std::make_shared<RegistrationHandle>();
  combos_.push_back({combo, std::move(onPress), std::move(onRelease), handle, true});
  return handle;
}

void FakeHotkeyOperatingSystem::unregisterCombo(const std::shared_ptr<RegistrationHandle>& handle) {
  ++unregisterComboCalls_;
  for (auto& combo : combos_) {
    // Handles are compared as pointers. An unknown handle changes no entry but is still counted in
    // unregisterComboCalls.
    if (combo.handle == handle) combo.registered = false;
  }
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> FakeHotkeyOperatingSystem::addGlobalMonitor(
    FlagsCallback callback) {
  // When monitors are unavailable, nullptr comes back and nothing is recorded or counted.
  if (!globalMonitorsAvailable) return nullptr;
  return addMonitor(true, false, std::move(callback));
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> FakeHotkeyOperatingSystem::addLocalMonitor(
    FlagsCallback callback) {
  if (!localMonitorsAvailable) return nullptr;
  return addMonitor(false, false, std::move(callback));
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> FakeHotkeyOperatingSystem::addKeyDownMonitor(
    KeyDownCallback callback) {
  if (!keyDownMonitorsAvailable) return nullptr;
  // Key-down monitors are stored as global with keyDown set, so sendFlags skips them and only
  // sendKeyDown reaches them.
  return addMonitor(true, true, std::move(callback));
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> FakeHotkeyOperatingSystem::addMonitor(
    bool global, bool keyDown, FlagsCallback callback) {
  auto handle = std::make_shared<MonitorHandle>();
  monitors_.push_back({global, keyDown, std::move(callback), handle, true});
  return handle;
}

void FakeHotkeyOperatingSystem::removeMonitor(const std::shared_ptr<MonitorHandle>& handle) {
  ++removeMonitorCalls_;
  for (auto& monitor : monitors_) {
    if (monitor.handle == handle) monitor.installed = false;
  }
}

std::size_t FakeHotkeyOperatingSystem::registeredComboCount() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(combos_, [](const Combo& combo) { return combo.registered; }));
}

std::size_t FakeHotkeyOperatingSystem::installedMonitorCount() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(monitors_, [](const Monitor& monitor) { return monitor.installed; }));
}

void FakeHotkeyOperatingSystem::press(std::size_t combo) {
  // The callback is copied out of the entry before it is called, so a callback that registers more
  // combinations cannot leave it dangling. A bad index throws std::out_of_range.
  const Callback callback = combos_.at(combo).onPress;
  if (callback) callback();
}

void FakeHotkeyOperatingSystem::release(std::size_t combo) {
  const Callback callback = combos_.at(combo).onRelease;
  if (callback) callback();
}

void FakeHotkeyOperatingSystem::sendGlobalFlags(ModifierFlags flags) {
  sendFlags(true, flags);
}

void FakeHotkeyOperatingSystem::sendLocalFlags(ModifierFlags flags) {
  sendFlags(false, flags);
}

void FakeHotkeyOperatingSystem::sendFlags(bool global, ModifierFlags flags) {
  // A monitor that a callback installs does not hear the change being delivered.
  const std::size_t count = monitors_.size();
  // The loop indexes monitors_ instead of iterating it, because a callback may append a monitor
  // and reallocate the vector.
  for (std::size_t index = 0; index < count; ++index) {
    const Monitor& monitor = monitors_[index];
    if (monitor.global == global && !monitor.keyDown && monitor.installed) {
      sendFlagsTo(index, flags);
    }
  }
}

void FakeHotkeyOperatingSystem::sendKeyDown(ModifierFlags keyFlags) {
  const std::size_t count = monitors_.size();
  for (std::size_t index = 0; index < count; ++index) {
    if (monitors_[index].keyDown && monitors_[index].installed) sendFlagsTo(index, keyFlags);
  }
}

void FakeHotkeyOperatingSystem::sendFlagsTo(std::size_t index, ModifierFlags flags) {
  // The callback is copied before the call, for the same reason as in press. It runs even when the
  // monitor has been removed.
  const FlagsCallback callback = monitors_.at(index).callback;
  if (callback) callback(flags);
}

}  // namespace quorvane
