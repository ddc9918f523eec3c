/*
 * Keeps the registry's two tables of live registrations and routes system events back to their
 * callers. registerCombo hands wrapped callbacks to the system layer and stores the returned
 * handle under a fresh random identifier. registerModifierTrigger installs flags monitors, and
 * optionally a key-down monitor, whose handlers feed handleFlagsChanged and handleKeyDown; these
 * turn raw flag sets into press, release and chord calls. unregister and the destructor give each
 * stored handle back to the system layer. Every handler holds the registry weakly and looks its
 * identifier up first, so events that arrive after unregistering or destruction do nothing.
 */
#include "modules/hotkey/HotkeyRegistry.h"

#include <string>
#include <utility>

#include "platform/foundation/Logger.h"

namespace quorvane {

namespace {

// A function-local static: it is built on first use and shared by every later call.
const platform::Logger& hotkeyLog() {
  static const platform::Logger logger("com.quorvane.app", "hotkey");
  return logger;
}

}  // namespace

std::shared_ptr<HotkeyRegistry> HotkeyRegistry::create(
    std::unique_ptr<PermissionProvider> permissionProvider,
    std::shared_ptr<HotkeyOperatingSystem> os) {
  // The constructor is private, so create() is the way to build a registry. That guarantees an
  // owning shared_ptr for weak_from_this() in the register methods. It uses new rather than
  // make_shared because make_shared cannot reach a private constructor.
  return std::shared_ptr<HotkeyRegistry>(
      new HotkeyRegistry(std::move(permissionProvider), std::move(os)));
}

HotkeyRegistry::HotkeyRegistry(std::unique_ptr<PermissionProvider> permissionProvider,
                               std::shared_ptr<HotkeyOperatingSystem> os)
    : permissionProvider_(std::move(permissionProvider)), os_(std::move(os)) {}

HotkeyRegistry::~HotkeyRegistry() {
  // The handles go back to the system layer but the maps are not erased. By this point the weak
  // pointers captured in the handlers no longer lock, so any late event is dropped.
  for (const auto& [id, handle] : carbonEntries_) os_->unregisterCombo(handle);
  for (const auto& [id, entry] : monitorEntries_) removeMonitors(entry);
}

HotkeyRegistry::RegistrationToken HotkeyRegistry::registerCombo(const KeyCombo& combo,
                                                                Callback onPress,
                                                                Callback onRelease) {
  // One random identifier keys both tables. unregister() tries the combo table first, then the
  // monitor table.
  const platform::Uuid id = platform::Uuid::random();
  const std::weak_ptr<HotkeyRegistry> weakSelf = weak_from_this();
  // The wrappers look the registration up at every event, so an event that arrives after
  // unregister() never reaches the caller. They hold the caller's callbacks themselves: the
  // system layer keeps them only as long as the registration stands.
  auto press = [weakSelf, id, onPress = std::move(onPress)] {
    if (auto self = weakSelf.lock(); self && self->carbonEntries_.contains(id) && onPress)
      onPress();
  };
  auto release = [weakSelf, id, onRelease = std::move(onRelease)] {
    if (auto self = weakSelf.lock(); self && self->carbonEntries_.contains(id) && onRelease) {
      onRelease();
    }
  };
  std::shared_ptr<HotkeyOperatingSystem::RegistrationHandle> handle;
  try {
    // If the system layer throws, nothing has been added to carbonEntries_, so the registry is
    // unchanged. The bare throw passes the original exception on to the caller.
    handle = os_->registerCombo(combo, std::move(press), std::move(release));
  } catch (const std::exception& error) {
    hotkeyLog().error(std::string("[hotkey] registration failed: ") + error.what());
    throw;
  }
  // The entry is stored only after the system layer accepted the combo. An event delivered before
  // this line would find no entry and be ignored.
  carbonEntries_.emplace(id, std::move(handle));
  return RegistrationToken{id};
}

HotkeyRegistry::RegistrationToken HotkeyRegistry::registerModifierTrigger(ModifierTrigger trigger,
                                                                          Callback onPress,
                                                                          Callback onRelease,
                                                                          Callback onChord) {
  const platform::Uuid id = platform::Uuid::random();
  const std::weak_ptr<HotkeyRegistry> weakSelf = weak_from_this();
  // One handler serves both scopes, so changes delivered to other applications and to this one
  // reach the same entry. The isPressed comparison in handleFlagsChanged drops any report that
  // does not change the state.
  auto handler = [weakSelf, id](ModifierFlags flags) {
    if (auto self = weakSelf.lock()) self->handleFlagsChanged(flags, id);
  };
  ModifierMonitorEntry entry;
  entry.trigger = trigger;
  entry.globalHandle = os_->addGlobalMonitor(handler);
  entry.localHandle = os_->addLocalMonitor(handler);
  entry.onPress = std::move(onPress);
  entry.onRelease = std::move(onRelease);
  // Both flags monitors are required. The key-down monitor is tried only when both succeeded and a
  // chord callback was given, and its failure fails the whole registration too.
  bool installed = entry.globalHandle && entry.localHandle;
  if (installed && onChord) {
    entry.keyDownHandle = os_->addKeyDownMonitor([weakSelf, id](ModifierFlags keyFlags) {
      if (auto self = weakSelf.lock()) self->handleKeyDown(keyFlags, id);
    });
    entry.onChord = std::move(onChord);
    installed = entry.keyDownHandle != nullptr;
  }
  if (!installed) {
    // Removes whichever monitors did install before throwing, since this entry is never stored and
    // nothing else would remove them. removeMonitors skips null handles.
    removeMonitors(entry);
    hotkeyLog().error("[hotkey] failed to install Fn event monitors");
    throw RegistrationError::modifierMonitorUnavailable();
  }
  monitorEntries_.emplace(id, std::move(entry));
  return RegistrationToken{id};
}

void HotkeyRegistry::removeMonitors(const ModifierMonitorEntry& entry) {
  if (entry.globalHandle) os_->removeMonitor(entry.globalHandle);
  if (entry.localHandle) os_->removeMonitor(entry.localHandle);
  if (entry.keyDownHandle) os_->removeMonitor(entry.keyDownHandle);
}

void HotkeyRegistry::handleFlagsChanged(ModifierFlags flags, const platform::Uuid& tokenID) {
  const auto found = monitorEntries_.find(tokenID);
  if (found == monitorEntries_.end()) return;
  ModifierMonitorEntry& entry = found->second;
  // Example: a flags set with the function bit gives down = true. If isPressed is already true,
  // say because another modifier changed during the hold, the early return drops the report, so
  // only real transitions call back.
  const bool down = flags.contains(flag(entry.trigger));
  if (down == entry.isPressed) return;
  // The table is updated before the caller hears of it, so a callback that unregisters this
  // token or registers another trigger finds it consistent. The callback is copied out because
  // unregistering erases the entry that holds it.
  entry.isPressed = down;
  // Clearing isChorded at each press lets handleKeyDown fire onChord once per hold.
  if (down) entry.isChorded = false;
  const Callback callback = down ? entry.onPress : entry.onRelease;
  if (callback) callback();
}

void HotkeyRegistry::handleKeyDown(ModifierFlags keyFlags, const platform::Uuid& tokenID) {
  const auto found = monitorEntries_.find(tokenID);
  if (found == monitorEntries_.end()) return;
  ModifierMonitorEntry& entry = found->second;
  // The trigger's own key is not another key; a second chord key adds nothing to the first.
  if (!entry.isPressed || entry.isChorded || keyFlags.contains(flag(entry.trigger))) return;
  entry.isChorded = true;
  const Callback callback = entry.onChord;
  if (callback) callback();
}

void HotkeyRegistry::unregister(const RegistrationToken& token) {
  if (const auto combo = carbonEntries_.find(token.id); combo != carbonEntries_.end()) {
    // The entry is erased before the system layer is called. From then on the press and release
    // wrappers find no entry and stay silent, and a second unregister with this token does
    // nothing.
    const auto handle = std::move(combo->second);
    carbonEntries_.erase(combo);
    os_->unregisterCombo(handle);
    return;
  }
  if (const auto monitor = monitorEntries_.find(token.id); monitor != monitorEntries_.end()) {
    // The entry is moved out before erasing so its handles survive long enough to be removed. From
    // here on the monitor handlers find no entry.
    const ModifierMonitorEntry entry = std::move(monitor->second);
    monitorEntries_.erase(monitor);
    removeMonitors(entry);
  }
}

InputMonitoringStatus HotkeyRegistry::inputMonitoringPermission() const {
  // Nothing is cached: each read asks the provider, so any change it reports is seen at the next
  // read.
  return permissionProvider_->currentStatus();
}

void HotkeyRegistry::requestInputMonitoringPermission(
    std::function<void(InputMonitoringStatus)> completion) {
  // The completion is passed on untouched; when and on which thread it runs is up to the provider.
  permissionProvider_->requestAccess(std::move(completion));
}

std::size_t HotkeyRegistry::activeRegistrationCount() const {
  // Counts combos plus modifier triggers; a chord monitor adds no count of its own.
  return carbonEntries_.size() + monitorEntries_.size();
}

}  // namespace quorvane
