/*
 * Pure decisions for the Linux output that need no connection. A role reading becomes security
 * evidence, a role and window class become the paste keys, and keysyms and clipboard formats are
 * sorted into modifiers and protocol targets. The callers read the X server and the accessibility
 * bus and pass in what they got, so each answer here depends only on its arguments.
 */
#include "modules/output/linux/OutputSystemDecisions.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvane {

// Only a password-text role proves a secure field, and a terminal or any other role counts as not
// secure. A missing role or a failed read stays undetermined, so the caller can tell "unknown"
// apart from "not secure".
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

namespace {

// The lengths are compared first, so strings of different lengths never reach the per-character
// comparison. Each char goes through unsigned char because std::tolower is undefined for negative
// values other than EOF.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Terminals by window class (the class part of WM_CLASS, compared without letter case) and the
// keys that paste the clipboard in them.
struct KnownTerminal {
  std::string_view windowClass;
  PasteKeys keys;
};
constexpr std::array<KnownTerminal, 24> kKnownTerminals{{
    {"XTerm", PasteKeys::shiftInsert},
    {"UXTerm", PasteKeys::shiftInsert},
    {"URxvt", PasteKeys::shiftInsert},
    {"Rxvt", PasteKeys::shiftInsert},
    {"Gnome-terminal", PasteKeys::controlShiftV},
    {"Mate-terminal", PasteKeys::controlShiftV},
    {"Lxterminal", PasteKeys::controlShiftV},
    {"Xfce4-terminal", PasteKeys::controlShiftV},
    {"konsole", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"Terminator", PasteKeys::controlShiftV},
    {"Tilix", PasteKeys::controlShiftV},
    {"Sakura", PasteKeys::controlShiftV},
    {"Terminology", PasteKeys::controlShiftV},
    {"Guake", PasteKeys::controlShiftV},
    {"Tilda", PasteKeys::controlShiftV},
    {"Roxterm", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"Alacritty", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},
    {"Deepin-terminal", PasteKeys::controlShiftV},
    {"St", PasteKeys::controlShiftV},
}};

}  // namespace

PasteKeys pasteKeysFor(std::optional<RoleReading> role,
                       std::optional<std::string_view> windowClass) {
  // The window class is checked before the role, so a table entry decides even when the bus
  // reports a terminal role. A terminal listed with Shift+Insert therefore keeps it. A class that
  // differs from an entry only in letter case still matches. An unknown or absent class with a
  // terminal role gives Control+Shift+V, and anything else gives Control+V.
  if (windowClass) {
    for (const auto& terminal : kKnownTerminals) {
      if (equalsIgnoringCase(terminal.windowClass, *windowClass)) return terminal.keys;
    }
  }
  if (role == RoleReading::terminal) return PasteKeys::controlShiftV;
  return PasteKeys::controlV;
}

bool isHeldModifierKeysym(unsigned long keysym) {
  // Left and right variants are both listed, and AltGr is covered by both ISO_Level3_Shift and
  // Mode_switch. Lock keysyms are absent, so a held Caps Lock never refuses a paste.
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
