// The quorvane executable started as a user starts it: fresh data and config folders, its own
// name on the test session bus, an X server of its own with no system tray, a second start, and
// the end by SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "modules/output/linux/testing/PrivateDesktop.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/app/qt/ViewTesting.h"

extern char** environ;

namespace quorvane {
namespace testing {
bool isWindowShown(const std::string& display, pid_t pid, const std::string& title);
bool closeWindow(const std::string& display, pid_t pid, const std::string& title);
}  // namespace testing
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the executable with its output in a file.
class Process {
 public:
  Process(const std::vector<std::string>& environment, const fs::path& output) {
    // The given variables replace inherited ones of the same name.
    std::vector<std::string> variables = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string inherited(*entry);
      const std::string name = inherited.substr(0, inherited.find('=') + 1);
      const bool replaced = std::any_of(environment.begin(), environment.end(),
                                        [&](const std::string& v) { return v.starts_with(name); });
      if (!replaced) variables.push_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = QV_QUORVANE_EXECUTABLE;
    std::vector<char*> argv{program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The exit status once it has ended within `deadline`; absent if it is still running.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ApplicationLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    // The display this process draws on stays; the application gets the private one.
    const char* shared = std::getenv("DISPLAY");
    const std::string ours = shared != nullptr ? shared : "";
    const bool started = desktop.start();
    if (shared != nullptr) {
      setenv("DISPLAY", ours.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (!started) GTEST_SKIP() << desktop.error();
  }

  bool settingsShown(const Process& process) const {
    return testing::isWindowShown(desktop.display(), process.pid(), "Quorvane Settings");
  }

  std::vector<std::string> environment() const {
    return {"DISPLAY=" + desktop.display(), "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(), "QUORVANE_BUS_NAME=" + busName,
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  bool nameOwned() const {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QString::fromStdString(busName));
  }

  testing::PrivateDesktop desktop;
  platform::testing::TemporaryFolder root;
  std::string busName = "com.quorvane.LaunchTest" + std::to_string(getpid());
};

TEST_F(ApplicationLaunchTest, StartsFreshShowsSettingsWithoutATrayAndOnASecondStart) {
  Process first(environment(), root / "first.log");
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return nameOwned(); }, 20s)) << readAll(root / "first.log");
  // Launch has run once the settings file has been read and the model load reported.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        return readAll(root / "first.log").find("transcriber.loadModel") != std::string::npos;
      },
      20s))
      << readAll(root / "first.log");

  const fs::path data = root / "data" / "Quorvane";
  struct stat info {};
  ASSERT_EQ(stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The desktop has no tray: the Settings window stands in for the menu from the start.
  ASSERT_TRUE(testing::waitUntil([&] { return settingsShown(first); }, 20s))
      << readAll(root / "first.log");
  ASSERT_TRUE(testing::closeWindow(desktop.display(), first.pid(), "Quorvane Settings"));
  ASSERT_TRUE(testing::waitUntil([&] { return !settingsShown(first); }, 10s));

  // A second start brings the running one's Settings window back.
  Process second(environment(), root / "second.log");
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(readAll(root / "second.log"), "Quorvane is already running.\n");
  EXPECT_TRUE(testing::waitUntil([&] { return settingsShown(first); }, 20s))
      << readAll(root / "first.log");

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.waitForExit(), 0) << readAll(root / "first.log");
  EXPECT_FALSE(nameOwned());
  std::vector<fs::path> recordings;
  if (fs::exists(data / "recordings")) {
    for (const auto& entry : fs::directory_iterator(data / "recordings"))
      recordings.push_back(entry.path());
  }
  EXPECT_TRUE(recordings.empty());
}

}  // namespace
}  // namespace quorvane
