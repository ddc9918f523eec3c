/*
 * Binds the two global shortcuts onto a shared hot-key registry and keeps the tokens it returns,
 * so each shortcut can be removed later. Push-to-talk turns a settings preset into either an Fn
 * modifier trigger or a Space combination. Each unregister goes through the stored token and then
 * clears it, so a second call makes no registry call.
 */
#include "app/shell/ShortcutRegistrations.h"

#include <utility>

namespace quorvane {

ShortcutRegistrations::ShortcutRegistrations(std::shared_ptr<HotkeyRegistry> hotkeys)
    : hotkeys_(std::move(hotkeys)) {}

void ShortcutRegistrations::registerPushToTalk(SettingsStore::ShortcutPreset preset,
                                               HotkeyRegistry::Callback press,
                                               HotkeyRegistry::Callback release,
                                               HotkeyRegistry::Callback chord) {
  // Only the Fn preset passes the chord callback on.
  switch (preset) {
    case SettingsStore::ShortcutPreset::fn:
      pushToTalkToken_ =
          hotkeys_->registerModifierTrigger(ModifierTrigger::fn, press, release, std::move(chord));
      break;
    case SettingsStore::ShortcutPreset::optionSpace:
      pushToTalkToken_ = hotkeys_->registerCombo(
          KeyCombo{KeyboardKey::space, ModifierFlags::option()}, press, release);
      break;
    case SettingsStore::ShortcutPreset::controlShiftSpace:
      pushToTalkToken_ = hotkeys_->registerCombo(
          KeyCombo{KeyboardKey::space, ModifierFlags::control() | ModifierFlags::shift()}, press,
          release);
      break;
  }
  // Recorded only after the registry call returns, so a throw leaves the previous preset in place.
  registeredShortcut_ = preset;
}

void ShortcutRegistrations::registerHandsFree(HotkeyRegistry::Callback toggle) {
  // Toggling acts on key-down only; the release callback is an empty lambda.
  handsFreeToken_ = hotkeys_->registerCombo(
      KeyCombo{KeyboardKey::space, ModifierFlags::control() | ModifierFlags::option()},
      std::move(toggle), [] {});
}

void ShortcutRegistrations::unregisterPushToTalk() {
  unregisterPushToTalkToken();
  registeredShortcut_.reset();
}

void ShortcutRegistrations::unregisterHandsFree() {
  if (handsFreeToken_) hotkeys_->unregister(*handsFreeToken_);
  handsFreeToken_.reset();
}

void ShortcutRegistrations::unregisterAll() {
  unregisterPushToTalkToken();
  unregisterHandsFree();
}

void ShortcutRegistrations::unregisterPushToTalkToken() {
  if (pushToTalkToken_) hotkeys_->unregister(*pushToTalkToken_);
  pushToTalkToken_.reset();
}

}  // namespace quorvane
