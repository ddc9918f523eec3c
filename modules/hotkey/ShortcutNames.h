#pragma once

#include <string_view>

namespace quorvane {

// The names people read for the shortcuts' keys on a Linux keyboard: the Option key is Alt, and
// the Fn trigger is named by the key that really serves as Fn.
struct FnKeyNames {
  std::string_view shortcutTitle;  // in the shortcut picker
  std::string_view keyCap;         // on the overlay's key cap, as the key top reads
};

// `isRightControl`: the keyboard has no XF86Fn key, so Right Control stands in for Fn.
constexpr FnKeyNames fnKeyNames(bool isRightControl) {
  return isRightControl ? FnKeyNames{"Right Control", "Ctrl"} : FnKeyNames{"Fn", "fn"};
}

inline constexpr std::string_view handsFreeShortcutName = "Control + Alt + Space";

}  // namespace quorvane
