// The worker pool's hand-offs when the system puts two of its threads on one processor, as a
// scheduler may for a while after they slept: short phases shared by two threads confined to
// one processor, beside the same phases run by the caller alone in the same run. A thread that
// waits for a piece its partner on the same processor took must step aside at once; spinning
// first costs every phase the spin.
//
// "phase_us": the time of one phase of two pieces; "alone_us": the same phase run by the caller
// alone; "of_alone": the first over the second; "partner_share": the share of the pieces the
// caller's partner ran while they shared the phases.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/ml/whisper/WhisperKernels.h"

namespace {

using platform::ml::whisper::WorkerPool;

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Confines this thread, and the threads it starts, to the processor it runs on while it lives.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneProcessor() { sched_setaffinity(0, sizeof before_, &before_); }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

 private:
  cpu_set_t before_{};
};

void TwoThreadsOnOneProcessor(benchmark::State& state) {
  constexpr std::size_t kPhases = 20000;
  const std::vector<std::size_t> pieces(kPhases, 2);
  std::array<std::uint64_t, 2> sink{};
  std::array<std::size_t, 2> byThread{};  // each written by its own thread only
  const auto piece = [&](int thread, std::size_t, std::size_t index) {
    ++byThread[static_cast<std::size_t>(thread)];
    std::uint64_t value = index + 1;
    for (int i = 0; i < 200; ++i) value = value * 6364136223846793005u + 1442695040888963407u;
    sink[index] += value;
  };
  const OnOneProcessor confined;
  WorkerPool pool(2);
  for (auto _ : state) {
    double shared = 0;
    double alone = 0;
    std::size_t partner = 0;
    for (int round = 0; round < 5; ++round) {
      double start = seconds();
      byThread = {};
      pool.runPhases(pieces, piece, 2);
      shared += seconds() - start;
      partner += byThread[1];
      start = seconds();
      pool.runPhases(pieces, piece, 1);
      alone += seconds() - start;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["phase_us"] = shared / (5 * kPhases) * 1e6;
    state.counters["alone_us"] = alone / (5 * kPhases) * 1e6;
    state.counters["of_alone"] = shared / alone;
    state.counters["partner_share"] = static_cast<double>(partner) / (5.0 * 2 * kPhases);
    state.SetIterationTime(shared / 5);
  }
}
BENCHMARK(TwoThreadsOnOneProcessor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
