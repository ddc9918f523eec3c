#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// One clipboard item: its representations in the order the owner offered them, each a MIME type
// with that type's bytes.
struct ClipboardItem {
  struct Representation {
    std::string mimeType;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Representation&, const Representation&) = default;
  };

  std::vector<Representation> representations;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// The complete contents of the clipboard, items in clipboard order. An empty list is a valid
// snapshot of an empty clipboard. The text output only hands it back to be restored.
struct ClipboardSnapshot {
  std::vector<ClipboardItem> items;
  friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

}  // namespace quorvane
