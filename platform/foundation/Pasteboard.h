#pragma once

#include <string>

namespace platform {

// The system clipboard, as far as the application puts plain text on it.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Replaces the clipboard's contents with `text` as plain text, in one step: there is no
  // separate clearing, so when the clipboard refuses the text (answer false) whatever it held
  // before is still there. Main thread.
  virtual bool writeText(const std::string& text) = 0;
  // The same for a secret (text meant for a password field): the clipboard also carries the
  // clipboard managers' hint to keep it out of their history.
  virtual bool writeSecretText(const std::string& text) = 0;
};

}  // namespace platform
