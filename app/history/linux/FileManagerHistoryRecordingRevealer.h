#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/history/HistoryRecordingRevealer.h"

class QUrl;

namespace quorvane {

// Reveals a recording through the freedesktop file manager interface (ShowItems on the session
// bus), which opens its folder with the file selected. When no file manager answers, the folder
// is opened with the desktop's default handler instead, and when that fails too the caller is
// told.
class FileManagerHistoryRecordingRevealer final : public HistoryRecordingRevealer {
 public:
  // Opens a folder; the desktop's default handler unless given.
  using OpenFolder = std::function<bool(const QUrl& folder)>;

  static constexpr const char* defaultService = "org.freedesktop.FileManager1";

  explicit FileManagerHistoryRecordingRevealer(std::string service = defaultService,
                                               OpenFolder openFolder = {});

  void reveal(const std::filesystem::path& file, std::function<void()> unavailable) override;

 private:
  std::string service_;
  OpenFolder openFolder_;
};

}  // namespace quorvane
