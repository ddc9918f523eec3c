// The real networks on a base-sized random checkpoint (d = 512, 6 + 6 layers, 8 heads, the full
// vocabulary), converted as a user's checkpoint would be, with float16 weights (as the public
// half-precision checkpoints) and with float32 weights: one 30 s window through the encoder
// against OpenBLAS's own sgemm on the encoder's matrix shapes, at the same thread count and at
// one thread; one decoder step against the machine's read bandwidth at the step's thread count;
// the road from audio to tokens; and the memory the models take.
// Every figure carries the machine's load average ("load1"): the machine may be shared.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "BaseWhisperVariant.h"
#include "platform/ml/Model.h"

namespace {

using namespace platform::ml;
using namespace platform::ml::bench;

// CPU seconds of every thread of the process: on a busy machine, the work a run did, where its
// wall time also holds the time it waited for a core.
double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One matrix product C[m, n] = A[m, k] · B, `count` times (B transposed for the linear layers,
// as their weights are stored).
struct Product {
  int m, n, k;
  bool transposed;
  int count;
};

// The products of one 30 s window of the base encoder: both convolutions, then per layer the
// stacked query-key-value projection, the output projection, both MLP layers, and per head the
// scores over every frame and the mixing of the values.
std::vector<Product> encoderProducts() {
  constexpr int frames = 1500;
  constexpr int head = kWidth / kHeads;
  return {{3000, kWidth, kMels * 3, true, 1},
          {frames, kWidth, kWidth * 3, true, 1},
          {frames, 3 * kWidth, kWidth, true, kLayers},
          {frames, kWidth, kWidth, true, kLayers},
          {frames, 4 * kWidth, kWidth, true, kLayers},
          {frames, kWidth, 4 * kWidth, true, kLayers},
          {frames, frames, head, true, kLayers * kHeads},
          {frames, head, frames, false, kLayers * kHeads}};
}

// Seconds OpenBLAS's own sgemm, on its own `threads` threads, takes for the encoder's products
// (the best of three rounds).
struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
};

Timing referenceProducts(int threads) {
  const auto products = encoderProducts();
  std::size_t largest = 0;
  for (const auto& p : products) {
    largest =
        std::max({largest, std::size_t(p.m) * p.k, std::size_t(p.n) * p.k, std::size_t(p.m) * p.n});
  }
  std::vector<float> a(largest, 0.01f), b(largest, 0.02f), c(largest);
  openblas_set_num_threads(threads);
  Timing best;
  for (int round = 0; round < 3; ++round) {
    const double start = seconds();
    const double cpuStart = processSeconds();
    for (const auto& p : products) {
      for (int i = 0; i < p.count; ++i) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, p.transposed ? CblasTrans : CblasNoTrans, p.m, p.n,
                    p.k, 1.0f, a.data(), p.k, b.data(), p.transposed ? p.k : p.n, 0.0f, c.data(),
                    p.n);
      }
    }
    best.wall = std::min(best.wall, seconds() - start);
    best.cpu = std::min(best.cpu, processSeconds() - cpuStart);
  }
  openblas_set_num_threads(1);  // as the models keep it
  return best;
}

double encoderFlops() {
  double flops = 0;
  for (const auto& p : encoderProducts()) flops += 2.0 * p.m * p.n * p.k * p.count;
  return flops;
}

void EncoderOn30SecondWindow(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto precision = state.range(1) != 0 ? Precision::half : Precision::single;
  const auto encoder =
      Model::load(baseVariant(precision) / "AudioEncoder.mlmodelc", {.computeThreads = threads});
  const auto input = encoderInput(precision);
  benchmark::DoNotOptimize(encoder->prediction(input));  // buffers made once, as in use
  const Timing reference = referenceProducts(threads);
  // OpenBLAS's pool of threads spins and waits for its slowest thread at every product, so on a
  // busy machine its multi-thread time can exceed its one-thread time: the one-thread time tells
  // when the reference itself collapsed.
  const Timing singleReference = threads == 1 ? reference : referenceProducts(1);
  double total = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = seconds();
    const double cpuStart = processSeconds();
    benchmark::DoNotOptimize(encoder->prediction(input));
    total += seconds() - start;
    cpu += processSeconds() - cpuStart;
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["sgemm_reference_ms"] = reference.wall * 1e3;
  state.counters["of_sgemm_reference"] = reference.wall / each;
  state.counters["sgemm_1_thread_ms"] = singleReference.wall * 1e3;
  // On a busy machine: the CPU time both took (OpenBLAS's threads also count while they spin).
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
  state.counters["sgemm_reference_cpu_ms"] = reference.cpu * 1e3;
  state.counters["GFLOPs"] = encoderFlops() / each * 1e-9;
  state.counters["load1"] = loadAverage();
}
// The one-thread rows are the pair no thread pool distorts: our encoder and sgemm each on one
// thread.
BENCHMARK(EncoderOn30SecondWindow)
    ->ArgsProduct({{8, 4, 1}, {1}})
    ->Args({8, 0})
    ->Args({1, 0})
    ->ArgNames({"threads", "half"})
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sum of `words`, vectorised as wide as the processor allows: a read at the pace the memory
// gives, as the step's kernels read their weights.
[[gnu::target_clones("avx2", "default")]] std::uint64_t sumOf(const std::uint64_t* words,
                                                              std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += words[i];
  return sum;
}

// Bytes read per second by `threads` threads, each summing its share of a buffer far beyond the
// caches (the best of five rounds). The threads are started before the clock and wait for it, so
// only the reading is timed.
double readBandwidth(int threads) {
  constexpr std::size_t kWords = (std::size_t{256} << 20) / sizeof(std::uint64_t);
  const std::vector<std::uint64_t> buffer(kWords, 1);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> go = false;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t share = kWords / static_cast<std::size_t>(threads);
        const std::size_t begin = share * static_cast<std::size_t>(t);
        const std::size_t end = t + 1 == threads ? kWords : begin + share;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        sums[static_cast<std::size_t>(t)] = sumOf(buffer.data() + begin, end - begin);
      });
    }
    const double start = seconds();
    go.store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    best = std::min(best, seconds() - start);
    benchmark::DoNotOptimize(sums.data());
  }
  return static_cast<double>(kWords * sizeof(std::uint64_t)) / best;
}

// The bytes one step reads: every weight but the cross-attention key and value projections
// (used once per window), the token embedding (which also gives the logits), the window's
// cross-attention keys and values (float32) and the open cache positions (float16).
double stepBytes(Precision precision, std::int64_t openPositions) {
  const double weight = precision == Precision::half ? 2 : 4;
  const double d = kWidth;
  const double layers = kLayers * 14 * d * d * weight;
  const double embedding = static_cast<double>(kVocabulary) * d * weight;
  const double cross = 2.0 * kLayers * 1500 * d * 4;
  const double cache = 2.0 * kLayers * d * static_cast<double>(openPositions) * 2;
  return layers + embedding + cross + cache;
}

// One token at position 20 of a window, the encoder output already seen (as in the window loop).
void DecoderStep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto precision = state.range(1) != 0 ? Precision::half : Precision::single;
  const auto decoder =
      Model::load(baseVariant(precision) / "TextDecoder.mlmodelc", {.computeThreads = threads});
  constexpr std::int64_t kPosition = 20;
  const auto input = decoderStepInput(precision);
  // The first step computes the window's cross-attention keys; the decoder then learns over a
  // window's worth of steps whether its threads help on this machine now, as it does in use.
  for (int step = 0; step < 100; ++step) decoder->prediction(input);
  const double bandwidth = readBandwidth(threads);
  double total = 0;
  for (auto _ : state) {
    const double start = seconds();
    benchmark::DoNotOptimize(decoder->prediction(input));
    total += seconds() - start;
  }
  const double each = total / static_cast<double>(state.iterations());
  const double bytes = stepBytes(precision, kPosition + 1);
  state.counters["MB_read_per_step"] = bytes * 1e-6;
  state.counters["read_GBps"] = bandwidth * 1e-9;
  state.counters["step_GBps"] = bytes / each * 1e-9;
  state.counters["of_read_bandwidth"] = bytes / each / bandwidth;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(DecoderStep)
    ->ArgsProduct({{8, 4, 1}, {1}})
    ->Args({8, 0})
    ->Args({1, 0})
    ->ArgNames({"threads", "half"})
    ->MinTime(0.3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Resident megabytes of this process: "VmRSS" now, or "VmHWM" at its peak.
double residentMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Sets the process's resident peak back to what it holds now.
void resetResidentPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Speech of 5 s (25 tokens) and 30 s (100 tokens) to tokens on 8 threads; the resident growth
// of loading the three models, the resident peak of the first road above what the process held
// before loading them, and the whole process's peak.
void AudioToTokens(benchmark::State& state) {
  const double speech = static_cast<double>(state.range(0));
  const int tokens = static_cast<int>(state.range(1));
  const auto precision = state.range(2) != 0 ? Precision::half : Precision::single;
  baseVariant(precision);
  ::malloc_trim(0);
  const double before = residentMegabytes("VmRSS");
  const Road road(precision, 8);
  const double loaded = residentMegabytes("VmRSS");
  resetResidentPeak();
  road.transcribe(speech, tokens);  // the first window also makes the buffers
  const double peak = residentMegabytes("VmHWM");
  for (auto _ : state) benchmark::DoNotOptimize(road.transcribe(speech, tokens));
  state.counters["models_MB"] = loaded - before;
  state.counters["first_road_peak_MB"] = peak - before;
  state.counters["process_peak_MB"] = peak;
  state.counters["load1"] = loadAverage();
}
BENCHMARK(AudioToTokens)
    ->Args({5, 25, 1})
    ->Args({30, 100, 1})
    ->Args({5, 25, 0})
    ->ArgNames({"seconds", "tokens", "half"})
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
