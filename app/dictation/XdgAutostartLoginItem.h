#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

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
  static constexpr int foreignEntry = 4;

  XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable);

  // No entry: not registered; ours and active: enabled; ours but switched off by the desktop's
  // startup settings (Hidden=true or X-GNOME-Autostart-enabled=false): requires approval;
  // anything else: foreignEntry.
  LoginItemServiceStatus status() const;
  // Writes our entry atomically (also over our own switched-off one).
  void registerItem() const;
  // Removes our entry; nothing to do when there is none.
  void unregisterItem() const;

  std::filesystem::path entryPath() const { return folder_ / "quorvane.desktop"; }
  // The entry's text for `executable`, its Exec line quoted as desktop entries quote arguments.
  static std::string entryText(const std::filesystem::path& executable);

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace quorvane
