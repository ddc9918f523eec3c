#include "modules/output/linux/OutputSystemDecisions.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>

namespace quorvane {

std::optional<bool> securityEvidence(RoleReading reading) {
  switch (reading) {
    case RoleReading::passwordText:
      return true;
    case RoleReading::terminal:
    case RoleReading::otherRole:
      return false;
    case RoleReading::noRole:
    case RoleReading::failed:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isHeldModifierKeysym(unsigned long keysym) {
  static constexpr std::array<unsigned long, 14> modifiers{
      XK_Shift_L, XK_Shift_R, XK_Control_L,        XK_Control_R,  XK_Alt_L,
      XK_Alt_R,   XK_Meta_L,  XK_Meta_R,           XK_Super_L,    XK_Super_R,
      XK_Hyper_L, XK_Hyper_R, XK_ISO_Level3_Shift, XK_Mode_switch};
  return std::ranges::find(modifiers, keysym) != modifiers.end();
}

bool isClipboardMetaFormat(std::string_view format) {
  static constexpr std::array<std::string_view, 8> meta{
      "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
      "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "application/x-qt-image"};
  return std::ranges::find(meta, format) != meta.end();
}

}  // namespace quorvane
