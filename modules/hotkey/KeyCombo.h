#pragma once

#include <cstddef>
#include <functional>

#include "modules/hotkey/ModifierFlags.h"

namespace quorvane {

// The keys a global shortcut can be built on. The application uses only Space.
enum class KeyboardKey { space };

// One key plus modifier keys: a global shortcut.
struct KeyCombo {
  KeyboardKey key = KeyboardKey::space;
  ModifierFlags modifiers;

  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::KeyCombo> {
  std::size_t operator()(const quorvane::KeyCombo& combo) const noexcept {
    const std::size_t key = std::hash<int>{}(static_cast<int>(combo.key));
    return key ^ (std::hash<quorvane::ModifierFlags>{}(combo.modifiers) + 0x9e3779b97f4a7c15ULL +
                  (key << 6) + (key >> 2));
  }
};
