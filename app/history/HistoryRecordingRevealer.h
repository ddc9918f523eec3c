#pragma once

#include <filesystem>

namespace quorvane {

// Shows one kept recording selected in the desktop's file manager, for the History window.
class HistoryRecordingRevealer {
 public:
  virtual ~HistoryRecordingRevealer() = default;
  // Asks the file manager to show `file` selected. It answers later, if at all, so a failure is
  // only logged by the live revealer. Main thread.
  virtual void reveal(const std::filesystem::path& file) = 0;
};

}  // namespace quorvane
