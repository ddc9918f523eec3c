// The seven-day sweep over a recordings folder of 10 000 recordings, reported per file: once
// when every recording is recent (the sweep only reads), once when every recording is old (the
// sweep deletes them all; the folder is refilled outside the timing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/settings/RecordingRetention.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace {

constexpr int kRecordings = 10'000;
// Taken once, so the fill times and the sweep's notion of now differ by exactly the chosen
// offsets.
const platform::WallTime kNow = std::chrono::system_clock::now();

std::vector<std::filesystem::path> recordingPaths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < kRecordings; ++i) {
    char stamp[64];
    // The four-digit index and a random UUID keep all 10 000 names distinct.
    std::snprintf(stamp, sizeof stamp, "2026-01-02T03-04-05.%04dZ-", i);
    paths.push_back(folder / (stamp + platform::Uuid::random().uuidString() + ".wav"));
  }
  return paths;
}

void fill(const std::vector<std::filesystem::path>& paths, platform::WallTime modified) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
  // futimens sets both the access and the modification time to the given whole second.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const auto& path : paths) {
    // O_CREAT without O_TRUNC creates an empty file or leaves an existing one as it is, and then
    // only its times are reset.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) std::abort();
    ::futimens(file, times);
    ::close(file);
  }
}

void BM_SevenDaySweep(benchmark::State& state) {
  const bool allOld = state.range(0) != 0;
  platform::testing::TemporaryFolder folder;
  const auto paths = recordingPaths(folder.path());
  // Eight days old is past the seven-day limit, and one hour old is well within it.
  const auto modified = allOld ? kNow - std::chrono::hours(24 * 8) : kNow - std::chrono::hours(1);
  fill(paths, modified);
  const quorvane::RecordingRetention retention;
  for (auto _ : state) {
    auto result = retention.cleanup(folder.path(), {}, kNow,
                                    quorvane::SettingsStore::RetentionPolicy::sevenDays);
    benchmark::DoNotOptimize(result);
    if (allOld) {
      state.PauseTiming();
      // The sweep has deleted every file, so they are created again with the timing paused.
      fill(paths, modified);
      state.ResumeTiming();
    }
  }
  // With kInvert the rate is turned into elapsed time / (10 000 × iterations), the time per
  // recording.
  state.counters["per_file"] = benchmark::Counter(
      kRecordings, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// all_old 0 is the read-only case and 1 is the case that deletes every recording.
BENCHMARK(BM_SevenDaySweep)->ArgName("all_old")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
