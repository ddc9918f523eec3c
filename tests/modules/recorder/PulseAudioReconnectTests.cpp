// The microphone coming back by itself: a PulseAudio server of each test's own that restarts, or
// starts after the connection was made, and the permission observer that brings push-to-talk back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/recorder/linux/PulseAudioPermissionProvider.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/modules/recorder/LoopExecutor.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::PulseAudioConnection;
using quorvane::MicrophonePermissionStatus;
using quorvane::PulseAudioPermissionProvider;
using quorvane::testing::LoopExecutor;
namespace fs = std::filesystem;

bool haveProgram(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// A PulseAudio server of the test's own, on a socket in its own folder, with one capture source.
// Its runtime, configuration and home folders are there too, and it sees no session bus or
// display, so tests running at the same time never meet it.
class PrivatePulseServer {
 public:
  PrivatePulseServer() { ::mkdir((folder_ / "runtime").c_str(), 0700); }
  ~PrivatePulseServer() { stop(SIGTERM); }
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  std::string address() const { return "unix:" + socket().string(); }

  // Starts the server and waits until it accepts connections; false, with its log in `error`,
  // when it does not within the deadline.
  bool start(std::string& error) {
    // The source is loaded before the socket: a client that gets in finds it there.
    const std::vector<std::string> arguments = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--disable-shm=yes",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "-L",
        "module-null-source source_name=microphone",
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()};
    std::vector<std::string> environment = {"HOME=" + folder_.path().string(),
                                            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                            "XDG_CONFIG_HOME=" + (folder_ / "config").string()};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string log = (folder_ / "server.log").string();

    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execvpe("pulseaudio", argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      error = "cannot fork";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream file(log);
    std::ostringstream text;
    text << file.rdbuf();
    error = "the PulseAudio server did not come up:\n" + text.str();
    stop(SIGKILL);
    return false;
  }

  // SIGTERM: it removes its socket on the way out. SIGKILL: the socket stays, and refuses.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path socket() const { return folder_ / "native"; }

  bool accepts() const {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return connected;
  }

  platform::testing::TemporaryFolder folder_;
  pid_t pid_ = -1;
};

// The provider over a connection to the private server, and what it answered each time its
// observer was told, as the application reads the permission then.
class PulseAudioReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("pulseaudio")) GTEST_SKIP() << "no pulseaudio";
  }

  void connect() {
    PulseAudioConnection::Options options;
    options.server = server.address();
    connection = std::make_shared<PulseAudioConnection>(options);
    permission = std::make_unique<PulseAudioPermissionProvider>(connection, main);
  }
  void observe() {
    permission->observeChanges([this] {
      EXPECT_TRUE(main->isMainThread());
      heard.push_back(permission->currentStatus());
    });
  }
  bool hears(MicrophonePermissionStatus status, std::chrono::milliseconds limit) {
    return main->run([&] { return !heard.empty() && heard.back() == status; }, limit);
  }

  PrivatePulseServer server;
  std::shared_ptr<LoopExecutor> main = std::make_shared<LoopExecutor>();
  std::shared_ptr<PulseAudioConnection> connection;
  std::unique_ptr<PulseAudioPermissionProvider> permission;
  std::vector<MicrophonePermissionStatus> heard;
};

TEST(PulseAudioReconnectDelays, DoubleFromTheFirstUpToTheLongest) {
  const PulseAudioConnection::ReconnectDelays delays{100ms, 2000ms};
  const std::vector<std::pair<unsigned, std::chrono::milliseconds>> cases = {
      {0, 100ms}, {1, 200ms}, {4, 1600ms}, {5, 2000ms}, {64, 2000ms}, {4000000000u, 2000ms}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(delays.after(failures), delay) << failures << " failures";
  }
}

// A restart as the server's own shutdown does it (its socket goes away) and as a crash leaves it
// (the socket stays and refuses until the new server takes it over).
TEST_F(PulseAudioReconnectTest, TheObserverHearsTheInputComeBackAfterTheServerRestarts) {
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::granted);
  observe();
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "terminated" : "killed");
    server.stop(signal);
    ASSERT_TRUE(hears(MicrophonePermissionStatus::denied, 5s)) << "the loss is news";
    heard.clear();
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_TRUE(hears(MicrophonePermissionStatus::granted, 5s)) << "so is the input coming back";
  }
}

TEST_F(PulseAudioReconnectTest, TheObserverHearsAServerThatStartsAfterTheConnection) {
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::denied);
  observe();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  EXPECT_TRUE(hears(MicrophonePermissionStatus::granted, 5s));
}

}  // namespace
