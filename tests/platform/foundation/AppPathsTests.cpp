/*
 * Checks where the application keeps its files and how it prepares a folder that only its user may
 * enter. underRoot lays out data, config, autostart and temporary folders below one root.
 * fromEnvironment takes absolute XDG variables and falls back to HOME or TMPDIR for missing or
 * relative ones. ensurePrivateFolder creates a folder with its parents and tightens it to 0700,
 * and it throws a filesystem error for links, files and folders owned by another user.
 */
#include "platform/foundation/AppPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/testing/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // Saves each variable's old value, or its absence as nullopt, before setting it; a nullopt new
  // value unsets the variable.
  ScopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    // Puts saved values back and unsets the variables that were absent before.
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  // lstat reports a link itself rather than its target, and the mask keeps the permission bits
  // plus setuid, setgid and sticky.
  return status.st_mode & 07777;
}

TEST(AppPathsTests, UnderRootPlacesEveryFileBelowTheRoot) {
  auto paths = AppPaths::underRoot("/r");
  EXPECT_EQ(paths.dataFolder(), "/r/data/Quorvane");
  EXPECT_EQ(paths.recordingsFolder(), "/r/data/Quorvane/recordings");
  EXPECT_EQ(paths.historyDatabase(), "/r/data/Quorvane/history.sqlite3");
  EXPECT_EQ(paths.dictionaryFile(), "/r/data/Quorvane/dictionary.json");
  EXPECT_EQ(paths.snippetsFile(), "/r/data/Quorvane/snippets.json");
  EXPECT_EQ(paths.modelsFolder(), "/r/data/Quorvane/models");
  EXPECT_EQ(paths.configFolder(), "/r/config/Quorvane");
  EXPECT_EQ(paths.defaultsFile(), "/r/config/Quorvane/defaults.json");
  EXPECT_EQ(paths.autostartFolder(), "/r/config/autostart");
  EXPECT_EQ(paths.privateTemporaryFolder(), "/r/tmp");
}

TEST(AppPathsTests, FromEnvironmentUsesAbsoluteXdgVariables) {
  ScopedEnvironment environment({{"HOME", "/home/ada"},
                                 {"XDG_DATA_HOME", "/xdg/data"},
                                 {"XDG_CONFIG_HOME", "/xdg/config"},
                                 {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto paths = AppPaths::fromEnvironment();
  EXPECT_EQ(paths.dataFolder(), "/xdg/data/Quorvane");
  EXPECT_EQ(paths.defaultsFile(), "/xdg/config/Quorvane/defaults.json");
  EXPECT_EQ(paths.autostartFolder(), "/xdg/config/autostart");
  // The runtime folder gets its own quorvane subfolder.
  EXPECT_EQ(paths.privateTemporaryFolder(), "/run/user/1000/quorvane");
}

TEST(AppPathsTests, FromEnvironmentFallsBackToHomeForMissingOrRelativeVariables) {
  testing::TemporaryFolder scratch;
  ScopedEnvironment environment({{"HOME", "/home/ada"},
                                 {"XDG_DATA_HOME", "relative/data"},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"XDG_RUNTIME_DIR", "run"},
                                 {"TMPDIR", scratch.path().string()}});
  auto paths = AppPaths::fromEnvironment();
  // A relative XDG_DATA_HOME is ignored as if it were unset.
  EXPECT_EQ(paths.dataFolder(), "/home/ada/.local/share/Quorvane");
  EXPECT_EQ(paths.configFolder(), "/home/ada/.config/Quorvane");
  // A relative XDG_RUNTIME_DIR falls back to TMPDIR with a per-user name built from the effective
  // uid. TMPDIR points into the scratch folder here.
  EXPECT_EQ(paths.privateTemporaryFolder(), scratch / ("quorvane-" + std::to_string(::geteuid())));
}

TEST(AppPathsTests, EnsurePrivateFolderCreatesParentsAndMakesTheFolderOwnerOnly) {
  testing::TemporaryFolder root;
  auto folder = root / "a" / "b" / "private";
  // Neither a nor b exists beforehand, so the parents are created too.
  ensurePrivateFolder(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(modeOf(folder), 0700u);

  auto loose = root / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  // An existing folder with mode 0755 is tightened rather than refused.
  ensurePrivateFolder(loose / "");  // a trailing separator names the same folder
  EXPECT_EQ(modeOf(loose), 0700u);
}

TEST(AppPathsTests, EnsurePrivateFolderRefusesLinksAndFiles) {
  testing::TemporaryFolder root;
  auto real = root / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, root / "link");
  std::ofstream(root / "file") << "x";

  // A trailing separator after the link would resolve the path through the link, and it is refused
  // all the same.
  for (const auto& path : {root / "link", root / "link" / "", root / "file"}) {
    EXPECT_THROW(ensurePrivateFolder(path), fs::filesystem_error) << path;
  }
  EXPECT_EQ(modeOf(real), 0755u);  // the link's target was left alone
}

TEST(AppPathsTests, EnsurePrivateFolderRefusesAFolderOfAnotherUser) {
  // Only root can hand a folder to another owner, so any other user skips this check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  testing::TemporaryFolder root;
  auto foreign = root / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  EXPECT_THROW(ensurePrivateFolder(foreign), fs::filesystem_error);
}

}  // namespace
}  // namespace platform
