/*
 * A test double of the hot-key event target that keeps handlers, hot keys and monitors in memory
 * and lets a test deliver events, flags and key-downs by hand. Public settings such as
 * installAnswer, registerStatus and monitorsAvailable choose the answers, and counters record
 * removals. One ref counter serves every kind, so refs never repeat.
 */
#include "modules/hotkey/testing/FakeHotkeyEventTarget.h"

#include <algorithm>
#include <utility>

namespace quorvane {

HotkeyEventTarget::InstallResult FakeHotkeyEventTarget::installEventHandler(EventHandler handler) {
  InstallResult result = installAnswer;
  // The preset answer is returned as it is when it carries a ref or installGivesNoRef is set;
  // otherwise it gets a fresh ref. The handler is stored whenever the result has a ref, whatever
  // its status.
  if (!result.handler && !installGivesNoRef) result.handler = ++lastRef_;
  if (result.handler) handlers_.push_back({*result.handler, std::move(handler)});
  return result;
}

void FakeHotkeyEventTarget::removeEventHandler(HandlerRef handler) {
  const auto erased =
      std::erase_if(handlers_, [handler](const InstalledHandler& h) { return h.ref == handler; });
  // Counts only refs that were found.
  removedHandlers_ += static_cast<int>(erased);
}

HotkeyEventTarget::HotKeyResult FakeHotkeyEventTarget::registerEventHotKey(
    std::uint32_t keyCode, std::uint32_t modifierMask, HotKeyID id) {
  // Every requested id is recorded, refused ones included.
  requestedIDs_.push_back(id);
  if (registerStatus != HotkeyStatus::noErr || registerGivesNoRef) {
    return {registerStatus, std::nullopt};
  }
  const HotKeyRef ref = ++lastRef_;
  hotKeys_.push_back({ref, keyCode, modifierMask, id});
  return {HotkeyStatus::noErr, ref};
}

void FakeHotkeyEventTarget::unregisterEventHotKey(HotKeyRef hotKey) {
  const auto erased =
      std::erase_if(hotKeys_, [hotKey](const GrabbedHotKey& h) { return h.ref == hotKey; });
  unregisteredHotKeys_ += static_cast<int>(erased);
}

std::optional<HotkeyEventTarget::MonitorRef> FakeHotkeyEventTarget::addFlagsMonitor(
    MonitorScope scope, std::function<void(ModifierFlags)> callback) {
  if (!monitorsAvailable) return std::nullopt;
  const MonitorRef ref = ++lastRef_;
  monitors_.push_back({ref, scope, std::move(callback)});
  return ref;
}

void FakeHotkeyEventTarget::removeFlagsMonitor(MonitorRef monitor) {
  std::erase_if(monitors_, [monitor](const FlagsMonitor& m) { return m.ref == monitor; });
}

std::optional<HotkeyEventTarget::MonitorRef> FakeHotkeyEventTarget::addKeyDownMonitor(
    std::function<void(ModifierFlags keyFlags)> callback) {
  if (!monitorsAvailable) return std::nullopt;
  const MonitorRef ref = ++lastRef_;
  keyDownMonitors_.emplace_back(ref, std::move(callback));
  return ref;
}

void FakeHotkeyEventTarget::removeKeyDownMonitor(MonitorRef monitor) {
  std::erase_if(keyDownMonitors_, [monitor](const auto& m) { return m.first == monitor; });
}

void FakeHotkeyEventTarget::sendKeyDown(ModifierFlags keyFlags) {
  // Delivered from a copy, so monitors removed during delivery are still called this time and ones
  // added are not.
  const auto monitors = keyDownMonitors_;
  for (const auto& [ref, callback] : monitors) {
    if (callback) callback(keyFlags);
  }
}

// Returns each handler's answer in order, stopping after the first noErr, the same claim rule as
// the X11 target's dispatch.
std::vector<std::int32_t> FakeHotkeyEventTarget::deliver(const Event& event) {
  std::vector<std::int32_t> answers;
  std::vector<HandlerRef> refs;
  for (const auto& handler : handlers_) refs.push_back(handler.ref);
  for (HandlerRef ref : refs) {
    const auto found = std::ranges::find(handlers_, ref, &InstalledHandler::ref);
    if (found == handlers_.end()) continue;
    const EventHandler handler = found->handler;
    answers.push_back(handler(event));
    if (answers.back() == HotkeyStatus::noErr) break;
  }
  return answers;
}

// Only monitors of the given scope are called, so a test chooses which scope hears the change.
void FakeHotkeyEventTarget::sendFlags(MonitorScope scope, ModifierFlags flags) {
  std::vector<MonitorRef> refs;
  for (const auto& monitor : monitors_) {
    if (monitor.scope == scope) refs.push_back(monitor.ref);
  }
  for (MonitorRef ref : refs) {
    const auto found = std::ranges::find(monitors_, ref, &FlagsMonitor::ref);
    if (found == monitors_.end()) continue;
    const auto callback = found->callback;
    if (callback) callback(flags);
  }
}

}  // namespace quorvane
