#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/ml/LogMelSpectrogramModel.h"

namespace {

// One 30 s window through the log-mel front end on one core. Target: at most 3 ms.
void BM_LogMelThirtySecondWindow(benchmark::State& state) {
  const platform::ml::LogMelSpectrogramModel model(80);
  std::vector<float> audio(480000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  }
  std::vector<float> features(80 * 3000);
  for (auto _ : state) {
    model.compute(audio, features);
    benchmark::DoNotOptimize(features.data());
  }
}
BENCHMARK(BM_LogMelThirtySecondWindow)->Unit(benchmark::kMillisecond);

}  // namespace
