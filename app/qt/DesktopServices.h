#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/settings/SettingsBridge.h"
#include "platform/foundation/AppPaths.h"

namespace quorvane {

// Shows `folder` in the file manager through the freedesktop FileManager1 service on the
// session bus, or, when no file manager answers within `timeout`, hands the folder to the
// desktop's opener. Returns at once; the answer comes on the main loop, and `unavailable` runs
// there when neither is available. Expects a real folder: callers check that first.
void revealFolderInFileManager(
    const std::filesystem::path& folder,
    std::chrono::milliseconds timeout = std::chrono::seconds(2),
    std::function<void()> unavailable = [] {});

// Opens the desktop's settings for a pane, where the desktop has one: the sound settings for
// the microphone, the accessibility settings, and the autostart folder for the login item. X11
// has no input-monitoring permission, so that pane opens nothing. `unavailable` runs when the
// desktop has no program for the pane.
void openDesktopSettings(
    SettingsBridge::SystemSettingsPane pane, const std::filesystem::path& autostartFolder,
    std::function<void()> unavailable = [] {});

// Where the running program's file is now, for the autostart entry: as it was started when that
// still names a program file, else the running image unless it was deleted.
std::optional<std::filesystem::path> locateRunningProgram();

// The settings bridge's desktop on this machine: the autostart entry as the login item, the
// file manager, the desktop's settings, the recordings folder the recorder writes to, and the
// Settings window.
SettingsBridge::Environment liveSettingsBridgeEnvironment(
    std::shared_ptr<platform::MainExecutor> main, platform::TaskEnvironment tasks,
    const platform::AppPaths& paths);

}  // namespace quorvane
