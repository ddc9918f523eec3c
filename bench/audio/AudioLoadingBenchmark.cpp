/*
 * Times the engine's loading and resampling of a long WAV file. A 300 s, 48 kHz stereo float file
 * is written lazily on first use and shared by every iteration. A static object deletes it at
 * program exit. A rate counter reports seconds of audio handled per second of measured time.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include <unistd.h>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "platform/audio/AudioFile.h"

namespace {

namespace fs = std::filesystem;

// Removes the file when the program ends.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// 300 s of 48 kHz stereo tones, written once as a 32-bit float WAV.
fs::path longStereoFile() {
  // A function-local static: the file is written on the first call only, and its destructor runs
  // at program end.
  static const TemporaryFile file{[] {
    // The process id in the name keeps benchmark processes running at the same time apart.
    const auto file = fs::temp_directory_path() /
                      ("quorvane-bench-" + std::to_string(::getpid()) + "-300s-48k-stereo.wav");
    constexpr std::uint32_t kFrames = 300 * 48000;
    platform::AudioBuffer buffer(48000, 2, kFrames);
    buffer.setFrameLength(kFrames);
    for (std::uint32_t c = 0; c < 2; ++c) {
      auto channel = buffer.channel(c);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        // Channel 0 is a 220 Hz tone and channel 1 a 330 Hz tone, both at amplitude 0.3.
        channel[i] = 0.3f * static_cast<float>(
                                std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * i / 48000.0));
      }
    }
    platform::writeAudioFile(buffer, file);
    return file;
  }()};
  return file.path;
}

// Loading and resampling to 16 kHz mono. Target: at least 1000 × real time (≤ 300 ms).
void BM_LoadAndResample300SecondsOf48kStereo(benchmark::State& state) {
  const fs::path path = longStereoFile();
  for (auto _ : state) {
    auto samples = dazivizi::AudioProcessor::loadAudioAsFloatArray(path);
    benchmark::DoNotOptimize(samples.data());
  }
  // kIsRate divides by the measured time. For example, 10 iterations in 3 s give 3000 / 3 = 1000 ×
  // real time.
  state.counters["realtime_x"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAndResample300SecondsOf48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
