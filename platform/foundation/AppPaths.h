#pragma once

#include <filesystem>

namespace platform {

// The one place that computes where Quorvane keeps its files.
//   data folder        $XDG_DATA_HOME/Quorvane     (default ~/.local/share/Quorvane)
//   config folder      $XDG_CONFIG_HOME/Quorvane   (default ~/.config/Quorvane)
//   autostart folder   $XDG_CONFIG_HOME/autostart
//   private temporary  $XDG_RUNTIME_DIR/quorvane, else <temp>/quorvane-<uid>
class AppPaths {
 public:
  AppPaths(std::filesystem::path dataHome, std::filesystem::path configHome,
           std::filesystem::path privateTemporaryFolder);

  static AppPaths fromEnvironment();
  // Everything below `root` (root/data, root/config, root/tmp): for tests.
  static AppPaths underRoot(const std::filesystem::path& root);

  std::filesystem::path dataFolder() const;        // ".../Quorvane"
  std::filesystem::path recordingsFolder() const;  // dataFolder / "recordings"
  std::filesystem::path historyDatabase() const;   // dataFolder / "history.sqlite3"
  std::filesystem::path dictionaryFile() const;    // dataFolder / "dictionary.json"
  std::filesystem::path snippetsFile() const;      // dataFolder / "snippets.json"
  std::filesystem::path modelsFolder() const;      // dataFolder / "models"
  std::filesystem::path configFolder() const;      // ".../Quorvane"
  std::filesystem::path defaultsFile() const;      // configFolder / "defaults.json"
  std::filesystem::path autostartFolder() const;   // configHome / "autostart"
  // A folder only this user can use, for the recordings fallback; never a shared path that
  // another user could have created first.
  std::filesystem::path privateTemporaryFolder() const;

 private:
  std::filesystem::path dataHome_;
  std::filesystem::path configHome_;
  std::filesystem::path privateTemporary_;
};

// Creates `folder` (and missing parents) and makes sure the folder itself is a real directory
// (not a link), owned by this user, with mode 0700. Throws std::filesystem::filesystem_error
// when it cannot be made or is unsafe.
void ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace platform
