// The networks on a busy machine: the decoder step, the encoder and the road from audio to tokens
// on the base-sized random variant with float16 weights, while this program itself keeps none,
// half or all of the processors busy with threads of normal priority. Each figure of the default
// setting (as many threads as processors, the models' own choices within) stands beside every
// fixed thread count measured in the same run, calls of all settings taken in turns, so load
// that comes and goes from elsewhere touches them alike; each figure is the mean of the middle
// half of the rounds' means. The road's busy figures also stand beside its quiet figure of the
// same run. The decoder step, short and many, is judged in two stages: a first look at every
// count, then longer turns, in parts with models loaded afresh, of the default and the counts
// the first look found fastest, whose figures replace their first ones and among which the
// best is chosen.
//
// "busy": the threads this program keeps busy; "default_ms", "best_fixed_ms" and
// "best_fixed_threads": the time of one call; "default_of_best_fixed": the default's time
// over the best fixed count's; "threads_<n>_ms": every fixed count; "load1": the machine's load
// average, this program's own busy threads included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "BaseWhisperVariant.h"
#include "platform/ml/Model.h"

namespace {

using namespace platform::ml;
using namespace platform::ml::bench;

int processors() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Threads that keep a processor each busy with arithmetic until the object goes, as a compiler
// or a browser would, at the priority every program gets.
class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, t] {
        auto value = static_cast<std::uint64_t>(t) + 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 4096; ++i)
            value = value * 6364136223846793005u + 1442695040888963407u;
          benchmark::DoNotOptimize(value);
        }
      });
    }
    // Let the scheduler spread them before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The load conditions: none, half and all of the processors busy.
void busyConditions(benchmark::internal::Benchmark* benchmark) {
  const int all = processors();
  benchmark->ArgName("busy");
  for (const int busy : {0, std::max(1, all / 2), all}) benchmark->Arg(busy);
}

// The settings measured: 0 (the default) first, then fixed thread counts.
std::vector<int> withDefault(std::vector<int> fixed) {
  std::sort(fixed.begin(), fixed.end());
  fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
  fixed.insert(fixed.begin(), 0);
  return fixed;
}

// Every count from 1 to the processors, or on a large machine a spread of them.
std::vector<int> denseCounts() {
  const int all = processors();
  std::vector<int> counts;
  if (all <= 8) {
    for (int n = 1; n <= all; ++n) counts.push_back(n);
  } else {
    counts = {1, 2, 3, 4, 6, 8, all / 2, all * 3 / 4, all};
  }
  return withDefault(counts);
}

// A quarter, half, three quarters and all of the processors (the longer runs).
std::vector<int> quarterCounts() {
  const int all = processors();
  return withDefault({std::max(1, all / 4), std::max(1, all / 2), std::max(1, all * 3 / 4), all});
}

// Seconds per call of `call(setting)` for each setting, the settings taking turns in `rounds`
// rounds of `calls` calls each, in a new order every round: every round's mean, appended to
// `means` (one list per setting). Each turn starts with `leadIn` calls that are not timed: the
// scheduler takes a while to spread a few threads again after many, and a setting that always
// came after the widest one would pay for it alone.
template <typename Call>
void takeTurns(std::vector<std::vector<double>>& means, int rounds, int calls, int leadIn,
               Call call) {
  static std::mt19937 shuffler(20261213);
  std::vector<std::size_t> order(means.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t setting : order) {
      for (int c = 0; c < leadIn; ++c) call(setting);
      const double start = seconds();
      for (int c = 0; c < calls; ++c) call(setting);
      means[setting].push_back((seconds() - start) / calls);
    }
  }
}

// The figure of a setting: the mean of the middle half of its rounds' means, so a burst of
// load from elsewhere that falls on one round does not decide it. (Not their median: where
// threads outnumber the processors, a thread shares its processor with another for a while or
// has it alone, rounds come out fast or slow, and a median would pick one of the two by chance.)
std::vector<double> figuresOf(std::vector<std::vector<double>> means) {
  std::vector<double> figures;
  for (auto& each : means) {
    std::sort(each.begin(), each.end());
    const std::size_t quarter = each.size() / 4;
    const auto middleHalf = std::span(each).subspan(quarter, each.size() - 2 * quarter);
    figures.push_back(std::accumulate(middleHalf.begin(), middleHalf.end(), 0.0) /
                      static_cast<double>(middleHalf.size()));
  }
  return figures;
}

// The figures of `settings` settings taking turns (see takeTurns).
template <typename Call>
std::vector<double> takingTurns(std::size_t settings, int rounds, int calls, int leadIn,
                                Call call) {
  std::vector<std::vector<double>> means(settings);
  takeTurns(means, rounds, calls, leadIn, call);
  return figuresOf(std::move(means));
}

// Sets the counters of the default beside the fixed counts, the best of them chosen among
// `judged` (every fixed count where empty); answers the default's seconds.
double report(benchmark::State& state, const std::vector<int>& settings,
              const std::vector<double>& each, int busy, std::vector<std::size_t> judged = {}) {
  if (judged.empty()) {
    for (std::size_t i = 1; i < settings.size(); ++i) judged.push_back(i);
  }
  for (std::size_t i = 1; i < settings.size(); ++i) {
    state.counters[fmt::format("threads_{}_ms", settings[i])] = each[i] * 1e3;
  }
  const std::size_t best =
      *std::min_element(judged.begin(), judged.end(),
                        [&](std::size_t a, std::size_t b) { return each[a] < each[b]; });
  state.counters["busy"] = busy;
  state.counters["default_ms"] = each[0] * 1e3;
  state.counters["best_fixed_ms"] = each[best] * 1e3;
  state.counters["best_fixed_threads"] = settings[best];
  state.counters["default_of_best_fixed"] = each[0] / each[best];
  state.counters["load1"] = loadAverage();
  state.SetIterationTime(each[0]);
  return each[0];
}

// Models of every setting, loaded once and kept while one benchmark's conditions run.
template <typename T>
const std::vector<std::shared_ptr<const T>>& kept(
    const std::string& name, const std::vector<int>& settings,
    const std::function<std::shared_ptr<const T>(int)>& make) {
  static std::string keptName;
  static std::vector<std::shared_ptr<const T>> models;
  if (keptName != name) {
    models.clear();
    for (const int threads : settings) models.push_back(make(threads));
    keptName = name;
  }
  return models;
}

// The decoder step's second stage: the fixed counts the first look passes on, and the parts
// and rounds of their turns with the default.
constexpr std::size_t kContenders = 3;
constexpr int kParts = 9;
constexpr int kRoundsPerPart = 18;

std::shared_ptr<const Model> decoder(int threads) {
  return Model::load(baseVariant() / "TextDecoder.mlmodelc", {.computeThreads = threads});
}

// One decoder step, a token at position 20 of a 224-row cache, the encoder output already seen
// (as in the window loop).
void DecoderStepUnderLoad(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const auto settings = denseCounts();
  const auto& decoders = kept<Model>("decoder", settings, decoder);
  const auto input = decoderStepInput(Precision::half);
  const auto stepOf = [&](const std::vector<std::shared_ptr<const Model>>& models) {
    return [&models, &input](std::size_t s) {
      benchmark::DoNotOptimize(models[s]->prediction(input));
    };
  };
  for (auto _ : state) {
    // A first look at every count picks the contenders. Where threads outnumber the
    // processors, steps come out fast or slow by a factor of several, and the fastest of many
    // short figures would be the luckiest rather than the best; so the default and the
    // contenders then take turns long enough for their figures to settle, and those are the
    // ones judged. They do so in parts, each with models (and so pools of threads) of their
    // own, made while the machine is quiet, as at the application's start: the system keeps a
    // pool's threads where it first put them, and two pools of one count on a busy machine came
    // out a tenth apart for a whole run.
    std::vector<double> each;
    {
      const BusyThreads load(busy);
      // Every setting meets the load before it is timed; the default learns what suits it.
      takingTurns(settings.size(), 1, 20, 0, stepOf(decoders));
      each = takingTurns(settings.size(), 9, 4, 2, stepOf(decoders));
    }
    std::vector<std::size_t> contenders(settings.size() - 1);
    std::iota(contenders.begin(), contenders.end(), std::size_t{1});
    std::sort(contenders.begin(), contenders.end(),
              [&](std::size_t a, std::size_t b) { return each[a] < each[b]; });
    contenders.resize(std::min<std::size_t>(contenders.size(), kContenders));
    std::vector<std::size_t> closer = {0};
    closer.insert(closer.end(), contenders.begin(), contenders.end());
    std::vector<std::vector<double>> means(closer.size());
    for (int part = 0; part < kParts; ++part) {
      // Made in a new order each part, so none is always made first.
      std::vector<std::shared_ptr<const Model>> fresh(closer.size());
      for (std::size_t i = 0; i < closer.size(); ++i) {
        const std::size_t c = (i + static_cast<std::size_t>(part)) % closer.size();
        fresh[c] = decoder(settings[closer[c]]);
      }
      const BusyThreads load(busy);
      takingTurns(fresh.size(), 1, 20, 0, stepOf(fresh));
      takeTurns(means, kRoundsPerPart, 4, 2, stepOf(fresh));
    }
    const auto settled = figuresOf(std::move(means));
    for (std::size_t c = 0; c < closer.size(); ++c) each[closer[c]] = settled[c];
    report(state, settings, each, busy, contenders);
  }
}
BENCHMARK(DecoderStepUnderLoad)
    ->Apply(busyConditions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One 30 s window through the encoder; a single count is never the best on a machine of more
// than two processors and would take most of the time.
void EncoderUnderLoad(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  auto settings = denseCounts();
  if (processors() > 2) settings.erase(std::find(settings.begin(), settings.end(), 1));
  const auto& encoders = kept<Model>("encoder", settings, [](int threads) {
    auto encoder =
        Model::load(baseVariant() / "AudioEncoder.mlmodelc", {.computeThreads = threads});
    encoder->prediction(encoderInput(Precision::half));  // buffers made once, as in use
    return encoder;
  });
  const auto input = encoderInput(Precision::half);
  for (auto _ : state) {
    const BusyThreads load(busy);
    const auto each = takingTurns(settings.size(), 3, 1, 0, [&](std::size_t s) {
      benchmark::DoNotOptimize(encoders[s]->prediction(input));
    });
    report(state, settings, each, busy);
  }
}
BENCHMARK(EncoderUnderLoad)
    ->Arg(0)
    ->Arg(std::max(1, processors() / 2))
    ->ArgName("busy")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Speech of 5 s (25 tokens) or 30 s (100 tokens) to tokens; beside the fixed counts, the
// default's time over its quiet time of the same run ("default_of_quiet_default").
void RoadUnderLoad(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const int speech = static_cast<int>(state.range(1));
  const int tokens = speech == 5 ? 25 : 100;
  const auto settings = quarterCounts();
  const auto& roads = kept<Road>("road", settings, [](int threads) {
    auto road = std::make_shared<const Road>(Precision::half, threads);
    road->transcribe(5, 25);  // the first window also makes the buffers
    return road;
  });
  static std::map<int, double> quiet;  // by speech seconds
  for (auto _ : state) {
    const BusyThreads load(busy);
    const auto each = takingTurns(settings.size(), 3, 1, 0, [&](std::size_t s) {
      benchmark::DoNotOptimize(roads[s]->transcribe(speech, tokens));
    });
    const double seconds = report(state, settings, each, busy);
    if (busy == 0) quiet[speech] = seconds;
    if (busy != 0 && quiet.contains(speech)) {
      state.counters["default_of_quiet_default"] = seconds / quiet[speech];
    }
  }
}
BENCHMARK(RoadUnderLoad)
    ->ArgsProduct({{0, std::max(1, processors() / 2), processors()}, {5, 30}})
    ->ArgNames({"busy", "seconds"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
