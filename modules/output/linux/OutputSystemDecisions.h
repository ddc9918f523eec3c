#pragma once

#include <optional>
#include <string_view>

namespace quorvane {

// What one reading of an element's role says about a secure (password) field.
enum class RoleReading {
  passwordText,  // the toolkit's password-text role
  terminal,      // a terminal emulator's text
  otherRole,     // any other role
  noRole,        // the read answered, but with no role (invalid)
  failed,        // the read failed (the application did not answer, the element is gone)
};

// Secure (true), not secure (false) or undetermined (nothing) for one role reading.
std::optional<bool> securityEvidence(RoleReading reading);

// The key press that pastes in the target application.
enum class PasteKeys {
  controlV,       // what toolkits' text fields understand
  controlShiftV,  // terminals that paste the clipboard with it (Control+V is a terminal's own key)
  shiftInsert,    // X terminals that paste the primary selection (xterm, urxvt)
};

// The paste keys for the focused element's role (nothing when it is not known) and the window
// class of the frontmost application: a terminal element, or a known terminal window class.
PasteKeys pasteKeysFor(std::optional<RoleReading> role,
                       std::optional<std::string_view> windowClass);

// Whether a key with this keysym, held down, counts as a modifier that refuses a paste (Shift,
// Control, Alt, Meta, Super, Hyper, AltGr). Lock keys do not count.
bool isHeldModifierKeysym(unsigned long keysym);

// Whether a clipboard format is a protocol target of the X selection rather than content
// (TARGETS, MULTIPLE, TIMESTAMP, ...): such formats are neither saved nor put back.
bool isClipboardMetaFormat(std::string_view format);

}  // namespace quorvane
