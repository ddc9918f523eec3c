#pragma once

#include <cstdint>

#include "modules/hotkey/KeyCombo.h"
#include "modules/hotkey/ModifierFlags.h"

namespace quorvane {

// The numbers in which a KeyCombo crosses the hot-key event target: a virtual key code and a
// modifier mask. They are the event target's own numbering; a live target maps them onto its
// system's keys and modifiers.
struct HotkeyKeyTable {
  static constexpr std::uint32_t spaceKeyCode = 49;

  static constexpr std::uint32_t cmdKey = 256;
  static constexpr std::uint32_t shiftKey = 512;
  static constexpr std::uint32_t optionKey = 2048;
  static constexpr std::uint32_t controlKey = 4096;

  static constexpr std::uint32_t keyCode(KeyboardKey key) {
    switch (key) {
      case KeyboardKey::space:
        return spaceKeyCode;
    }
    return spaceKeyCode;
  }

  // Command, shift, option and control each add their mask; every other bit (the function key
  // among them) adds nothing.
  static constexpr std::uint32_t modifierMask(ModifierFlags flags) {
    std::uint32_t mask = 0;
    if (flags.contains(ModifierFlags::command())) mask += cmdKey;
    if (flags.contains(ModifierFlags::shift())) mask += shiftKey;
    if (flags.contains(ModifierFlags::option())) mask += optionKey;
    if (flags.contains(ModifierFlags::control())) mask += controlKey;
    return mask;
  }
};

}  // namespace quorvane
