/*
 * Runs a private pulseaudio process as a child of the test. start forks and executes it with an
 * environment pointing into the temporary folder. It then polls the server's Unix socket until a
 * connection succeeds, the child exits or 20 seconds pass. stop signals the child and reaps it.
 * pid_ is the only process state: -1 means no child, and each start first stops any previous one.
 */
#include "modules/recorder/linux/testing/PrivatePulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Only the runtime folder is made here; it is handed to the server as XDG_RUNTIME_DIR.
PrivatePulseServer::PrivatePulseServer() {
  ::mkdir((folder_ / "runtime").c_str(), 0700);
}

PrivatePulseServer::~PrivatePulseServer() {
  stop(SIGTERM);
}

bool PrivatePulseServer::available() {
  // The shell's command -v exits with 0 only when pulseaudio is found on PATH.
  return std::system("command -v pulseaudio >/dev/null 2>&1") == 0;
}

std::string PrivatePulseServer::address() const {
  return "unix:" + (folder_ / "native").string();
}

bool PrivatePulseServer::start(std::string& error) {
  using namespace std::chrono_literals;
  // A restart reuses the same socket path, so any running server is terminated and reaped first.
  stop(SIGTERM);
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
      "module-native-protocol-unix auth-anonymous=1 socket=" + (folder_ / "native").string()};
  std::vector<std::string> environment = {"HOME=" + folder_.path().string(),
                                          "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                          "XDG_CONFIG_HOME=" + (folder_ / "config").string()};
  // PATH is passed on so execvpe can find pulseaudio; nothing else of the parent's environment
  // reaches the child.
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  // Everything the child needs is made before the fork: it only redirects and executes.
  std::vector<char*> argv;
  // The const_cast only fits execvpe's signature; the pointers refer into `arguments` and
  // `environment`, which stay alive until exec.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string log = (folder_ / "server.log").string();

  pid_ = ::fork();
  // In the child, stdout and stderr go to server.log; if the log cannot be opened they stay
  // inherited. Exit code 127 marks a failed exec, and _exit skips the parent's destructors and
  // atexit handlers.
  if (pid_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    // A child that exited before accepting is reaped here, so pid_ becomes -1 and the stop below
    // returns at once.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    // At 10 ms per try, the 20-second deadline allows roughly 2000 attempts.
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream file(log);
  std::ostringstream text;
  text << file.rdbuf();
  error = "the PulseAudio server did not come up:\n" + text.str();
  // Ends a server still running at the deadline; after the break above there is nothing left to
  // stop.
  stop(SIGKILL);
  return false;
}

void PrivatePulseServer::stop(int signal) {
  // Zero or below means no child: -1 after a stop or a reaped exit, negative after a failed fork.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool PrivatePulseServer::accepts() const {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / "native").string();
  // At most sun_path's size minus one bytes are copied, so the zero-initialised address keeps its
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // A refused connection, with no listener yet or a socket left behind by SIGKILL, makes this
  // false.
  const bool connected =
      ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return connected;
}

}  // namespace quorvane::testing
