#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane {

// The delegate's two global shortcuts in the hot-key registry: push-to-talk on the chosen preset
// and the hands-free toggle. Holds each registration's token, and the preset push-to-talk was
// last registered with, so a changed preset is noticed. Main-thread object.
class ShortcutRegistrations final {
 public:
  using Token = HotkeyRegistry::RegistrationToken;

  explicit ShortcutRegistrations(std::shared_ptr<HotkeyRegistry> hotkeys);
  ShortcutRegistrations(const ShortcutRegistrations&) = delete;
  ShortcutRegistrations& operator=(const ShortcutRegistrations&) = delete;

  // Registers push-to-talk on `preset` and remembers the preset; what the registry throws
  // passes through, and then nothing is registered. `chord` is called when another key goes
  // down while the Fn key is held; the key combinations have no chords.
  void registerPushToTalk(SettingsStore::ShortcutPreset preset, HotkeyRegistry::Callback press,
                          HotkeyRegistry::Callback release, HotkeyRegistry::Callback chord = {});
  // Registers the hands-free toggle (Control-Option-Space); what the registry throws passes
  // through.
  void registerHandsFree(HotkeyRegistry::Callback toggle);

  // Unregisters push-to-talk and forgets its preset.
  void unregisterPushToTalk();
  void unregisterHandsFree();
  // Unregisters both shortcuts and keeps the preset push-to-talk had.
  void unregisterAll();

  const std::optional<Token>& pushToTalkToken() const { return pushToTalkToken_; }
  const std::optional<Token>& handsFreeToken() const { return handsFreeToken_; }
  const std::optional<SettingsStore::ShortcutPreset>& registeredShortcut() const {
    return registeredShortcut_;
  }

 private:
  void unregisterPushToTalkToken();

  std::shared_ptr<HotkeyRegistry> hotkeys_;
  std::optional<Token> pushToTalkToken_;
  std::optional<Token> handsFreeToken_;
  std::optional<SettingsStore::ShortcutPreset> registeredShortcut_;
};

}  // namespace quorvane
