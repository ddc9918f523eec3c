#pragma once

#include "modules/hotkey/ModifierFlags.h"

namespace quorvane {

// A trigger made of one modifier key alone, which cannot be a system hot key: its press and
// release are derived from modifier-flag changes.
enum class ModifierTrigger { fn };

// The modifier-flag bit that the trigger follows.
constexpr ModifierFlags flag(ModifierTrigger trigger) {
  switch (trigger) {
    case ModifierTrigger::fn:
      return ModifierFlags::function();
  }
  return ModifierFlags::function();
}

}  // namespace quorvane
