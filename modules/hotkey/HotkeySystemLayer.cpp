/*
 * Implements the registry's system interface on a HotkeyEventTarget. Each registerCombo call takes
 * the next numeric identifier and makes a Registration. The Registration installs its own event
 * handler, then grabs the hot key tagged with the layer's signature and that identifier; the
 * handler forwards only matching press and release events to the stored callbacks. Flags and
 * key-down monitors are wrapped in Monitor handles that remember their target, kind and reference.
 * Unregistering and monitor removal accept only handles of their own class made over the same
 * target, and each releases its system resources at most once.
 */
#include "modules/hotkey/HotkeySystemLayer.h"

#include <cassert>
#include <optional>
#include <utility>

#include "modules/hotkey/HotkeyKeyTable.h"
#include "modules/hotkey/HotkeyRegistrationError.h"

namespace quorvane {

// One registered key combination: created with nothing installed, then its handler, then its
// hot key; invalidated (both gone) on failure, on unregistering and on destruction.
class HotkeySystemLayer::Registration final
    : public HotkeyOperatingSystem::RegistrationHandle,
      public std::enable_shared_from_this<HotkeySystemLayer::Registration> {
 public:
  // The target is held shared, so invalidate() can still reach it when a handle outlives the layer
  // that made it.
  Registration(std::shared_ptr<HotkeyEventTarget> target, std::uint32_t id, Callback onPress,
               Callback onRelease)
      : target_(std::move(target)),
        id_(id),
        onPress_(std::move(onPress)),
        onRelease_(std::move(onRelease)) {}
  // Destruction releases the hot key and the handler even when unregisterCombo was never called.
  ~Registration() override { invalidate(); }

  // The handler holds the registration weakly: a registration that is gone answers like one
  // that was never there.
  static std::int32_t handleEvent(const std::weak_ptr<Registration>& weakRegistration,
                                  const HotkeyEventTarget::Event& event) {
    const auto registration = weakRegistration.lock();
    // A registration that is already destroyed gives the not-handled answer, the same answer as an
    // event for another identifier.
    if (!registration) return HotkeyStatus::eventNotHandledErr;
    return registration->handle(event);
  }

  std::int32_t handle(const HotkeyEventTarget::Event& event) {
    // After invalidate(), an event that still reaches this handler finds no hot key and is not
    // claimed.
    if (!hotkey_) return HotkeyStatus::eventNotHandledErr;
    // When the event's identifier could not be read, the target's own error status is returned
    // unchanged.
    if (!event.hotKeyID) return event.hotKeyID.error();
    // Every registration's handler may see every hot-key event; the signature and identifier pair
    // picks out this one's. For example, id 3 ignores an event carrying id 4.
    if (event.hotKeyID->signature != signature || event.hotKeyID->id != id_) {
      return HotkeyStatus::eventNotHandledErr;
    }
    // The callbacks may unregister this very registration; keep it alive until they return.
    const auto self = shared_from_this();
    switch (event.kind) {
      case HotkeyEventTarget::kEventHotKeyPressed:
        if (onPress_) onPress_();
        return HotkeyStatus::noErr;
      case HotkeyEventTarget::kEventHotKeyReleased:
        if (onRelease_) onRelease_();
        return HotkeyStatus::noErr;
      // Other event kinds carrying this identifier are left unhandled.
      default:
        return HotkeyStatus::eventNotHandledErr;
    }
  }

  // Throws the registry's error; the registration is invalidated then.
  void install(const KeyCombo& combo) {
    // The handler captures a weak pointer, so the target's copy of it does not keep the
    // registration alive. weak_from_this() needs the object to be owned by a shared_ptr already,
    // and registerCombo makes it with make_shared before calling install().
    const std::weak_ptr<Registration> weakSelf = weak_from_this();
    const auto installed = target_->installEventHandler(
        [weakSelf](const HotkeyEventTarget::Event& event) { return handleEvent(weakSelf, event); });
    // A failed install may still hand back a handler. It is stored only so that invalidate()
    // removes it before the error is thrown.
    if (installed.status != HotkeyStatus::noErr || !installed.handler) {
      if (installed.handler) handler_ = installed.handler;
      invalidate();
      throw HotkeyRegistrationError::eventHandlerUnavailable(installed.status);
    }
    handler_ = installed.handler;
    // The handler goes in before the hot key, so the first press after the grab already has a
    // handler to reach.
    const auto grabbed = target_->registerEventHotKey(HotkeyKeyTable::keyCode(combo.key),
                                                      HotkeyKeyTable::modifierMask(combo.modifiers),
                                                      {signature, id_});
    if (grabbed.status != HotkeyStatus::noErr || !grabbed.hotKey) {
      // As with the handler, a partly made hot key is stored only so that invalidate() unregisters
      // it before the throw.
      if (grabbed.hotKey) hotkey_ = grabbed.hotKey;
      invalidate();
      throw HotkeyRegistrationError::keyCombinationUnavailable(grabbed.status);
    }
    hotkey_ = grabbed.hotKey;
  }

  // Safe to run any number of times.
  void invalidate() {
    // std::exchange clears each reference before releasing it, so a second call finds nothing to
    // release. The hot key is released before the handler that serves it.
    if (const auto hotkey = std::exchange(hotkey_, std::nullopt)) {
      target_->unregisterEventHotKey(*hotkey);
    }
    if (const auto handler = std::exchange(handler_, std::nullopt)) {
      target_->removeEventHandler(*handler);
    }
  }

  const HotkeyEventTarget* target() const { return target_.get(); }

 private:
  std::shared_ptr<HotkeyEventTarget> target_;
  std::uint32_t id_;
  std::optional<HotkeyEventTarget::HotKeyRef> hotkey_;
  std::optional<HotkeyEventTarget::HandlerRef> handler_;
  Callback onPress_;
  Callback onRelease_;
};

class HotkeySystemLayer::Monitor final : public HotkeyOperatingSystem::MonitorHandle {
 public:
  enum class Kind { flags, keyDown };

  // The target is held by raw pointer and is only compared in removeMonitor; it is never called
  // through.
  Monitor(const HotkeyEventTarget* target, Kind kind, HotkeyEventTarget::MonitorRef ref)
      : target_(target), kind_(kind), ref_(ref) {}

  const HotkeyEventTarget* target() const { return target_; }
  Kind kind() const { return kind_; }
  // The monitor to remove, once.
  std::optional<HotkeyEventTarget::MonitorRef> take() { return std::exchange(ref_, std::nullopt); }

 private:
  const HotkeyEventTarget* target_;
  Kind kind_;
  std::optional<HotkeyEventTarget::MonitorRef> ref_;
};

HotkeySystemLayer::HotkeySystemLayer(std::shared_ptr<HotkeyEventTarget> target)
    : target_(std::move(target)) {}

std::shared_ptr<HotkeyOperatingSystem::RegistrationHandle> HotkeySystemLayer::registerCombo(
    const KeyCombo& combo, Callback onPress, Callback onRelease) {
  // Hot keys are registered and delivered on the main thread only.
  assert(target_->isMainThread());
  ++nextID_;  // wraps from 4294967295 to 0
  auto registration =
      std::make_shared<Registration>(target_, nextID_, std::move(onPress), std::move(onRelease));
  // install() invalidates before throwing. The local shared_ptr is then dropped, so nothing stays
  // registered.
  registration->install(combo);
  return registration;
}

void HotkeySystemLayer::unregisterCombo(const std::shared_ptr<RegistrationHandle>& handle) {
  // dynamic_cast rejects handles of any other class. The target check rejects Registrations made
  // by a layer over a different target.
  auto* registration = dynamic_cast<Registration*>(handle.get());
  if (registration && registration->target() == target_.get()) registration->invalidate();
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> HotkeySystemLayer::addGlobalMonitor(
    FlagsCallback callback) {
  return addMonitor(HotkeyEventTarget::MonitorScope::global, std::move(callback));
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> HotkeySystemLayer::addLocalMonitor(
    FlagsCallback callback) {
  return addMonitor(HotkeyEventTarget::MonitorScope::local, std::move(callback));
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> HotkeySystemLayer::addMonitor(
    HotkeyEventTarget::MonitorScope scope, FlagsCallback callback) {
  const auto ref = target_->addFlagsMonitor(scope, std::move(callback));
  // A failed monitor comes back as null, which the registry treats as a failed install.
  if (!ref) return nullptr;
  return std::make_shared<Monitor>(target_.get(), Monitor::Kind::flags, *ref);
}

std::shared_ptr<HotkeyOperatingSystem::MonitorHandle> HotkeySystemLayer::addKeyDownMonitor(
    KeyDownCallback callback) {
  const auto ref = target_->addKeyDownMonitor(std::move(callback));
  if (!ref) return nullptr;
  return std::make_shared<Monitor>(target_.get(), Monitor::Kind::keyDown, *ref);
}

void HotkeySystemLayer::removeMonitor(const std::shared_ptr<MonitorHandle>& handle) {
  auto* monitor = dynamic_cast<Monitor*>(handle.get());
  // Foreign handles are ignored. take() empties the reference, so removing the same monitor twice
  // calls the target only once.
  if (!monitor || monitor->target() != target_.get()) return;
  const auto ref = monitor->take();
  if (!ref) return;
  // The kind stored at creation decides which target call removes the monitor, since flags and
  // key-down monitors are removed through separate calls.
  switch (monitor->kind()) {
    case Monitor::Kind::flags:
      target_->removeFlagsMonitor(*ref);
      break;
    case Monitor::Kind::keyDown:
      target_->removeKeyDownMonitor(*ref);
      break;
  }
}

}  // namespace quorvane
