#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Pasteboard.h"

namespace platform::testing {

// A clipboard in memory that can be told to refuse writes.
class FakePasteboard final : public Pasteboard {
 public:
  bool writeText(const std::string& text) override {
    ++writes;
    if (refuses) return false;
    contents = text;
    return true;
  }

  std::optional<std::string> contents;
  bool refuses = false;
  int writes = 0;
};

}  // namespace platform::testing
