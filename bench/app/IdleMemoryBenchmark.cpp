#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The resident set of `pid` in kB, from /proc.
long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The resident memory of the started application at rest: fresh data and config folders, its
// launch finished, three seconds idle. Target: at most 60 MB. Needs an X display and a session
// bus (scripts/with-test-services); reported as "rss_mb".
void IdleResidentMemory(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("DISPLAY is not set: run under scripts/with-test-services");
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const fs::path root = pattern;
  for (auto _ : state) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.push_back("XDG_DATA_HOME=" + (root / "data").string());
    variables.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    variables.push_back("QUORVANE_BUS_NAME=com.quorvane.Bench" + std::to_string(getpid()));
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = QV_QUORVANE_EXECUTABLE;
    std::vector<char*> argv{program.data(), nullptr};
    const fs::path log = root / "quorvane.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("cannot start the application");
      break;
    }
    // The launch ends with the model load's report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readAll(log).find("transcriber.loadModel") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long kilobytes = residentKilobytes(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (kilobytes < 0) {
      state.SkipWithError("the application ended early");
      break;
    }
    state.counters["rss_mb"] = static_cast<double>(kilobytes) / 1024.0;
  }
  fs::remove_all(root);
}
BENCHMARK(IdleResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
