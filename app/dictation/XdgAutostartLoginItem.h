#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/dictation/LoginItemCoordinator.h"

namespace quorvane {

// The login item on a freedesktop desktop: an autostart entry "quorvane.desktop" in the user's
// autostart folder. Only an entry that Quorvane wrote (it carries X-Quorvane-LoginItem=true) is
// ever replaced or removed; anybody else's file of that name is left as it is.
class XdgAutostartLoginItem final {
 public:
  // Register and unregister fail with this, its text meant for the Settings window.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The status of an entry that is not ours or cannot be read.
  static constexpr int foreignEntry = LoginItemServiceStatus::foreignEntry;
  // The program an entry would start cannot be found.
  static constexpr int programMissing = LoginItemServiceStatus::programMissing;

  // Where the running program's file is now; absent when it has none.
  using LocateProgram = std::function<std::optional<std::filesystem::path>()>;

  XdgAutostartLoginItem(std::filesystem::path autostartFolder, LocateProgram program);
  XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable);

  // A file of our name that we did not write: foreignEntry, whatever else holds. Otherwise no
  // program file: programMissing. No entry: not registered; ours and active: enabled; ours but
  // switched off by the desktop's startup settings (Hidden=true or
  // X-GNOME-Autostart-enabled=false): requires approval.
  LoginItemServiceStatus status() const;
  // Writes our entry atomically (also over our own switched-off one), starting the program
  // located now. Throws Error without a program file.
  void registerItem() const;
  // Removes our entry; nothing to do when there is none.
  void unregisterItem() const;

  std::filesystem::path entryPath() const { return folder_ / "quorvane.desktop"; }
  // The entry's text for `executable`, its Exec line quoted as desktop entries quote arguments.
  static std::string entryText(const std::filesystem::path& executable);

  // The program an entry should start. The path the program was started as (`startedAs`,
  // argv[0]: relative to `workingFolder` when it holds a slash, else looked up in `searchPath`)
  // when it names a program file; after an upgrade that is the new program. Else the running
  // image (`runningImage`, /proc/self/exe) unless the kernel has marked it " (deleted)". Absent
  // when neither is a program file.
  static std::optional<std::filesystem::path> locateProgram(
      std::string_view startedAs, const std::filesystem::path& workingFolder,
      std::string_view searchPath, const std::optional<std::filesystem::path>& runningImage,
      const std::function<bool(const std::filesystem::path&)>& isProgramFile);

 private:
  std::filesystem::path folder_;
  LocateProgram program_;
};

}  // namespace quorvane
