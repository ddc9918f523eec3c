#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/output/ClipboardSnapshot.h"
#include "modules/output/TextOutputTarget.h"

namespace quorvane {

// How a transcript written to the clipboard is offered to clipboard managers: `secret` text (meant
// for a password field) carries the hint that asks them not to keep it.
enum class ClipboardSensitivity { ordinary, secret };

// Everything the text output asks of the operating system: the frontmost application and its
// focused element, the checks made again before a paste, the clipboard and the synthesised
// paste key press. Called on the main thread only; nothing throws, every failure is one of the
// answers below.
class OutputOperatingSystem {
 public:
  virtual ~OutputOperatingSystem() = default;

  // The frontmost application with its focused element, or an application fallback when no
  // focused element can be read; nothing when there is no frontmost application. The caller
  // replaces the session identifier and the history metadata.
  virtual std::optional<TextOutputTarget> captureTarget() = 0;
  // Whether this process may use the accessibility interface. Never asks the user.
  virtual bool isAccessibilityTrusted() = 0;
  // Whether a paste now reaches what was captured: the same frontmost application and, unless
  // the target is an application fallback, the same focused element with the same selection.
  virtual bool isCurrentTarget(const TextOutputTarget& target) = 0;
  // Whether the target's element is a secure (password) field; nothing when undetermined.
  virtual std::optional<bool> isSecure(const TextOutputTarget& target) = 0;
  // Whether a modifier key (Shift, Control, Alt, Super) is held down now. Lock keys do not count.
  virtual bool hasHeldModifiers() = 0;
  // Inserting through the accessibility interface; the text output never does.
  virtual bool canSetSelectedText(const TextOutputTarget& target) = 0;
  virtual bool setSelectedText(const std::string& text, const TextOutputTarget& target) = 0;
  // Every item and representation on the clipboard; nothing when it cannot be read completely.
  virtual std::optional<ClipboardSnapshot> snapshotClipboard() = 0;
  // Leaves exactly `text` on the clipboard as plain text (with the clipboard managers' secret
  // hint when `sensitivity` says so) and answers the clipboard's change count right after the
  // write.
  virtual std::int64_t replaceClipboard(const std::string& text,
                                        ClipboardSensitivity sensitivity) = 0;
  // Differs from the answer of the last replaceClipboard() exactly when something has written
  // to the clipboard since.
  virtual std::int64_t clipboardChangeCount() = 0;
  // Puts the snapshot's items back on the clipboard; an empty snapshot leaves it empty.
  virtual void restoreClipboard(const ClipboardSnapshot& snapshot) = 0;
  // Posts the paste shortcut (key down, then key up) to the system; false when nothing was
  // posted.
  virtual bool dispatchPaste() = 0;
  virtual std::int32_t ownProcessIdentifier() = 0;
};

}  // namespace quorvane
