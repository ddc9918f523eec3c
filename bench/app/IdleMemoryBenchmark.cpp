#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ml/BaseWhisperVariant.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::ml::bench::Precision;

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

std::uintmax_t folderBytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// A tokenizer of the real one's size: the full vocabulary's special tokens, and 50257 text
// tokens of which all but the 256 bytes come from merges, as many merges as the real one has.
// A tokenizer of fillers with a few merges would leave out most of what a loaded one holds.
void writeWhisperSizedTokenizer(const fs::path& folder) {
  dazivizi::testing::writeFullVocabularyTokenizer(folder);
  auto document = nlohmann::json::parse(std::ifstream(folder / "tokenizer.json"));
  auto& model = document["model"];
  std::vector<std::string> tokens(256);
  for (const auto& [text, id] : model["vocab"].items()) {
    if (id.get<int>() < 256) tokens[id.get<std::size_t>()] = text;
  }
  nlohmann::json vocabulary = nlohmann::json::object();
  for (std::size_t id = 0; id < tokens.size(); ++id) vocabulary[tokens[id]] = id;
  std::set<std::string> known(tokens.begin(), tokens.end());
  nlohmann::json merges = nlohmann::json::array();
  std::mt19937 random(11);
  constexpr std::size_t kTextTokens = 50257;
  while (tokens.size() < kTextTokens) {
    const auto& left = tokens[random() % tokens.size()];
    const auto& right = tokens[random() % tokens.size()];
    std::string merged = left + right;
    if (merged.size() > 12 || !known.insert(merged).second) continue;
    merges.push_back(left + " " + right);
    vocabulary[merged] = tokens.size();
    tokens.push_back(std::move(merged));
  }
  model["vocab"] = std::move(vocabulary);
  model["merges"] = std::move(merges);
  std::ofstream(folder / "tokenizer.json") << document.dump();
}

// A models folder as a user's holds it after the first start converted the default model: the
// checkpoint's tokenizer beside the converted base-sized variant (random float16 weights of the
// real shapes).
void writeConvertedDefaultModel(const fs::path& models) {
  const fs::path checkpoint = models / "openai" / "whisper-base";
  const fs::path variant = checkpoint / "openai_whisper-base";
  fs::create_directories(checkpoint);
  fs::copy(platform::ml::bench::baseVariant(Precision::half), variant, fs::copy_options::recursive);
  writeWhisperSizedTokenizer(checkpoint);
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    fs::copy_file(checkpoint / file, variant / file, fs::copy_options::overwrite_existing);
  }
}

// The application's launch ends with the model load's report: ready, or failed.
constexpr std::string_view kReady = "[app] transcriber ready";
constexpr std::string_view kFailed = "[app] transcriber.loadModel failed";

struct IdleRun {
  long kilobytes = -1;
  std::optional<std::string> failure;
};

// Starts the application with its data and config folders below `root`, and no model hub
// reachable; waits until its launch ends with the model load's outcome, which must be
// `expected`; then reads its resident set after three seconds at rest.
IdleRun runIdle(const fs::path& root, std::string_view expected) {
  fs::create_directories(root);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::ranges::any_of(
        std::array<std::string_view, 7>{
            "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "HF_ENDPOINT=", "http_proxy=", "https_proxy=",
            "HTTP_PROXY=", "HTTPS_PROXY="},
        [&](std::string_view name) { return variable.starts_with(name); });
    if (!replaced) variables.emplace_back(variable);
  }
  variables.push_back("XDG_DATA_HOME=" + (root / "data").string());
  variables.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  variables.push_back("QUORVANE_BUS_NAME=com.quorvane.Bench" + std::to_string(getpid()));
  // The model hub cannot be reached: the model is loaded from the folder or not at all.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    variables.push_back(std::string(proxy) + "=http://127.0.0.1:9");
  }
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
  if (spawned != 0) return {.failure = "cannot start the application"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string output;
  while (output.find(kReady) == std::string::npos && output.find(kFailed) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    output = readAll(log);
  }
  IdleRun run;
  if (output.find(expected) == std::string::npos) {
    run.failure = "the launch did not end with \"" + std::string(expected) + "\":\n" + output;
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.kilobytes = residentKilobytes(pid);
    if (run.kilobytes < 0) run.failure = "the application ended early:\n" + readAll(log);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return run;
}

// The resident memory of the started application at rest as a user runs it: the default model
// (base-sized, converted, float16) loaded from the models folder, its launch finished, three
// seconds idle; reported as "rss_mb". Judged against what the same run measures: the same
// application with an empty models folder, whose load fails ("no_model_rss_mb", target at most
// 60 MB), plus the bytes of the model's files ("model_files_mb"). Needs an X display and a
// session bus (scripts/with-test-services).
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
    const IdleRun bare = runIdle(root / "bare", kFailed);
    const fs::path models = root / "loaded" / "data" / "Quorvane" / "models";
    writeConvertedDefaultModel(models);
    const IdleRun loaded = runIdle(root / "loaded", kReady);
    for (const auto* run : {&bare, &loaded}) {
      if (run->failure) {
        std::fprintf(stderr, "%s\n", run->failure->c_str());
        state.SkipWithError(run->failure->substr(0, run->failure->find('\n')).c_str());
      }
    }
    if (bare.failure || loaded.failure) break;
    state.counters["rss_mb"] = static_cast<double>(loaded.kilobytes) / 1024.0;
    state.counters["no_model_rss_mb"] = static_cast<double>(bare.kilobytes) / 1024.0;
    state.counters["model_files_mb"] =
        static_cast<double>(
            folderBytes(models / "openai" / "whisper-base" / "openai_whisper-base")) /
        (1024.0 * 1024.0);
    state.counters["load1"] = platform::ml::bench::loadAverage();
  }
  fs::remove_all(root);
}
BENCHMARK(IdleResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
