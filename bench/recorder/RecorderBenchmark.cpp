/*
 * Builds one stereo buffer of tone and noise, then, in each timed run, passes a copy of it through
 * boostInput, the sample-rate converter and rmsLevel for 300 s worth of buffers and writes the
 * collected samples as a WAV file. The temporary folder is made once and removed at the end. Each
 * run's file is deleted with the timing paused, so only the processing and the write are measured.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "modules/recorder/Recorder.h"
#include "modules/recorder/WAVWriter.h"
#include "platform/audio/AudioBuffer.h"
#include "platform/audio/SampleRateConverter.h"

namespace {

constexpr double kSeconds = 300;
constexpr double kInputRate = 48000;
constexpr std::uint32_t kFrames = 4096;

// One 4096-frame stereo buffer of speech-like noise and tone, reused for the whole recording.
platform::AudioBuffer inputBuffer() {
  platform::AudioBuffer buffer(kInputRate, 2, kFrames);
  buffer.setFrameLength(kFrames);
  unsigned seed = 12345;
  for (std::uint32_t c = 0; c < 2; ++c) {
    auto channel = buffer.channel(c);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      seed = seed * 1103515245 + 12345;
      // An LCG step whose bits 16 to 30 give 0..32767; dividing by 32768 and subtracting 0.5 keeps
      // the noise in [-0.5, 0.5).
      const float noise = static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f - 0.5f;
      // A 220 Hz tone at 0.3 plus noise scaled by 0.1, so each sample stays within about ±0.35.
      channel[i] =
          0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * i / kInputRate)) +
          0.1f * noise;
    }
  }
  return buffer;
}

// What the recorder does with 300 s of 48 kHz stereo input: gain, level and conversion of every
// 4096-frame buffer, then the WAV file. Reported as a multiple of real time ("x_realtime").
void ConvertAndWriteFiveMinutes(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  const platform::AudioBuffer source = inputBuffer();
  // ceil(300 × 48000 / 4096) = ceil(3515.625) = 3516 buffers, so the input covers at least the
  // full 300 s.
  const auto buffers = static_cast<int>(std::ceil(kSeconds * kInputRate / kFrames));
  int run = 0;

  for (auto _ : state) {
    platform::SampleRateConverter converter;
    std::vector<float> samples;
    samples.reserve(16000 * 60);
    float level = 0;
    for (int i = 0; i < buffers; ++i) {
      // Each pass starts from a fresh copy of the const source.
      platform::AudioBuffer buffer = source;
      quorvane::Recorder::boostInput(buffer);
      converter.append(buffer, samples);
      level += quorvane::Recorder::rmsLevel(buffer);
    }
    // 4 800 000 is 300 s at 16 000 samples per second, the same rate the reserve of 16000 × 60
    // assumes for one minute.
    if (samples.size() > 4'800'000) samples.resize(4'800'000);
    benchmark::DoNotOptimize(level);
    const auto path = folder / ("take-" + std::to_string(run++) + ".wav");
    quorvane::WAVWriter().write(samples, path);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  // An iteration-invariant rate divides 300 s × iterations by the elapsed time, giving seconds of
  // audio handled per second.
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(ConvertAndWriteFiveMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();
