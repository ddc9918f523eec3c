#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ml/whisper/StepPace.h"

using platform::ml::whisper::readyThreadsOfLoadLine;
using platform::ml::whisper::StepPace;

namespace {

// The time a step takes on `threads` threads when `free` processors are left free by other
// programs (fewer than none where they have more threads than processors): the work divided
// among the threads, those beyond the free processors at half speed, and the waits for them,
// which grow faster than their number.
double stepMilliseconds(int threads, int free) {
  const int sharing = std::max(threads - std::max(free, 0), 0);
  const double speed = (threads - sharing) + 0.5 * sharing;
  return 8.0 / speed + 0.4 + 1.5 * sharing * sharing;
}

double fastestMilliseconds(int cores, int free) {
  double fastest = stepMilliseconds(1, free);
  for (int threads = 2; threads <= cores; ++threads) {
    fastest = std::min(fastest, stepMilliseconds(threads, free));
  }
  return fastest;
}

// A machine of `cores` cores whose other programs keep `busy` threads ready to run, and steps
// whose time `cost(threads)` gives; the clock moves by the steps' times alone.
struct Machine {
  int cores;
  int busy = 0;
  bool counted = true;  // whether the system tells its ready threads
  std::function<double(int)> cost = [this](int threads) {
    return stepMilliseconds(threads, cores - busy);
  };
  StepPace::Clock::time_point now{};

  StepPace::ReadyThreads readyThreads() {
    return [this]() -> std::optional<int> {
      if (!counted) return std::nullopt;
      return busy + 1;
    };
  }

  // The mean time of `steps` steps paced by `pace`.
  double meanOfSteps(StepPace& pace, int steps) {
    double total = 0;
    for (int step = 0; step < steps; ++step) total += this->step(pace);
    return total / steps;
  }

  double step(StepPace& pace) {
    lastSharing = pace.choose(now);
    const double taken = cost(lastSharing);
    const auto duration = std::chrono::duration_cast<StepPace::Clock::duration>(
        std::chrono::duration<double, std::milli>(taken));
    pace.record(lastSharing, duration);
    now += duration;
    return taken;
  }
  int lastSharing = 0;

  // The count the pace settles on: the one most of a few steps take.
  int settled(StepPace& pace) {
    meanOfSteps(pace, 200);
    std::vector<int> chosen;
    for (int step = 0; step < 7; ++step) {
      this->step(pace);
      chosen.push_back(lastSharing);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen[3];
  }
};

}  // namespace

// As other programs' threads come and go, the steps soon run about as fast as on the best
// count, trials of the others included, whether the system tells its ready threads or not.
TEST(StepPace, FollowsTheCountThatFitsTheFreeCores) {
  struct Case {
    int cores;
    std::vector<int> busy;  // one after another
    bool counted;
  };
  const Case cases[] = {
      {8, {0, 4, 7, 0, 5, 2}, true}, {16, {0, 8, 14, 0}, true}, {2, {0, 1, 0}, true},
      {4, {3, 0, 2}, true},          {8, {0, 4, 7, 0}, false},  {8, {12, 0}, true},
  };
  for (const auto& c : cases) {
    Machine machine{.cores = c.cores, .counted = c.counted};
    StepPace pace(c.cores, machine.readyThreads());
    for (const int busy : c.busy) {
      machine.busy = busy;
      machine.meanOfSteps(pace, 100);  // the load changed: a window's steps to learn it
      const double best = fastestMilliseconds(c.cores, c.cores - busy);
      EXPECT_LT(machine.meanOfSteps(pace, 300), 1.1 * best)
          << c.cores << " cores, " << busy << " busy, counted " << c.counted;
    }
  }
}

// Where the load leaves processors over, the steps' times decide, even where the fastest count
// is some way off (the memory's pace, not the processors, bounds the steps); other programs' ready
// threads bound the count from above.
TEST(StepPace, TheStepsTimesDecideWithinTheFreeCores) {
  for (const int fastest : {1, 2, 5, 8}) {
    Machine machine{.cores = 8};
    machine.cost = [&](int threads) { return 2.0 + 0.5 * std::abs(threads - fastest); };
    StepPace pace(8, machine.readyThreads());
    EXPECT_EQ(machine.settled(pace), fastest);
    machine.busy = 4;
    EXPECT_EQ(machine.settled(pace), std::min(fastest, 4)) << fastest;
  }
}

// A sudden load is met within a few steps, long before trials alone would find it.
TEST(StepPace, ARiseOfLoadIsFollowedAtOnce) {
  Machine machine{.cores = 8};
  StepPace pace(8, machine.readyThreads());
  machine.meanOfSteps(pace, 300);
  machine.busy = 8;
  machine.meanOfSteps(pace, 12);
  EXPECT_LE(pace.choose(machine.now), 2);
}

TEST(StepPace, OneThreadIsAlwaysAlone) {
  Machine machine{.cores = 1, .busy = 3};
  StepPace pace(1, machine.readyThreads());
  for (int step = 0; step < 100; ++step) {
    ASSERT_EQ(pace.choose(machine.now), 1);
    pace.record(1, std::chrono::milliseconds(1));
  }
}

// A step the system held back for long moves nothing.
TEST(StepPace, OneSlowStepDoesNotMoveTheBest) {
  Machine machine{.cores = 8};
  StepPace pace(8, machine.readyThreads());
  machine.meanOfSteps(pace, 300);
  const int sharing = pace.choose(machine.now);
  pace.record(sharing, std::chrono::milliseconds(100));
  EXPECT_LT(machine.meanOfSteps(pace, 60), 1.1 * fastestMilliseconds(8, 8));
}

TEST(StepPace, ReadsTheReadyThreadsOfALoadLine) {
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"0.52 0.58 0.59 3/411 12345\n", 3},
      {"12.00 9.10 7.44 17/1022 99", 17},
      {"0.52 0.58 0.59 /411 12345", std::nullopt},
      {"0.52 0.58 0.59 3", std::nullopt},
      {"0.52 0.58 0.59 -3/411 1", std::nullopt},
      {"0.52 0.58", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, ready] : cases) EXPECT_EQ(readyThreadsOfLoadLine(line), ready) << line;
}

// The live count: this process's own thread is one of the machine's ready threads.
TEST(StepPace, TheMachineTellsItsReadyThreads) {
  const auto ready = platform::ml::whisper::machineReadyThreads();
  ASSERT_TRUE(ready);
  const auto count = ready();
  ASSERT_TRUE(count.has_value());
  EXPECT_GE(*count, 1);
}
