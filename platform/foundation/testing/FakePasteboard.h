#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Pasteboard.h"

namespace platform::testing {

// A clipboard in memory that can be told to refuse writes.
class FakePasteboard final : public Pasteboard {
 public:
  bool writeText(const std::string& text) override { return write(text, false); }
  bool writeSecretText(const std::string& text) override { return write(text, true); }

  std::optional<std::string> contents;
  // The contents carry the clipboard managers' secret hint.
  bool secret = false;
  bool refuses = false;
  int writes = 0;

 private:
  bool write(const std::string& text, bool isSecret) {
    ++writes;
    if (refuses) return false;
    contents = text;
    secret = isSecret;
    return true;
  }
};

}  // namespace platform::testing
