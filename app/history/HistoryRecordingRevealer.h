#pragma once

#include <filesystem>
#include <functional>

namespace quorvane {

// Shows one kept recording selected in the desktop's file manager, for the History window.
class HistoryRecordingRevealer {
 public:
  virtual ~HistoryRecordingRevealer() = default;
  // Asks the file manager to show `file` selected. It answers later, if at all: `unavailable`
  // runs on the main thread when nothing on this desktop could show the file or its folder.
  // Main thread.
  virtual void reveal(const std::filesystem::path& file, std::function<void()> unavailable) = 0;
};

}  // namespace quorvane
