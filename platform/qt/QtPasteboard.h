#pragma once

#include <string>

#include "platform/foundation/Pasteboard.h"

namespace platform {

// The live clipboard: Qt's clipboard of the running QGuiApplication (the X11 CLIPBOARD selection
// on the desktop).
class QtPasteboard final : public Pasteboard {
 public:
  // False without a QGuiApplication, or when the clipboard does not hold `text` afterwards
  // (another client kept the selection).
  bool writeText(const std::string& text) override;
  // Marked with x-kde-passwordManagerHint = secret, as the text output marks a transcript for a
  // secure field.
  bool writeSecretText(const std::string& text) override;

 private:
  static bool write(const std::string& text, bool secret);
};

}  // namespace platform
