#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/ml/whisper/StepPace.h"

using platform::ml::whisper::StepPace;

namespace {

// The time a step takes on `threads` threads when `free` cores are left over by other
// programs: the work divided among the threads that find a core, and a preempted thread's wait
// for every thread beyond them.
double stepMilliseconds(int threads, int free) {
  const int running = std::min(threads, free);
  return 8.0 / running + 0.4 + (threads > free ? 1.0 * (threads - free) : 0.0);
}

// The mean time of `steps` steps paced by `pace` under `free` free cores.
double meanOfSteps(StepPace& pace, int steps, int free) {
  double total = 0;
  for (int step = 0; step < steps; ++step) {
    const int sharing = pace.choose();
    const double taken = stepMilliseconds(sharing, free);
    pace.record(sharing, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double, std::milli>(taken)));
    total += taken;
  }
  return total / steps;
}

}  // namespace

// As the cores left over change, the steps soon run about as fast as on the best count, trials
// of the others included.
TEST(StepPace, FollowsTheCountThatFitsTheFreeCores) {
  struct Case {
    int threads;
    std::vector<int> free;  // one after another
  };
  const Case cases[] = {
      {8, {8, 4, 1, 8, 3, 6}}, {16, {16, 8, 2, 16}}, {2, {2, 1, 2}}, {4, {1, 4, 2}}};
  for (const auto& c : cases) {
    StepPace pace(c.threads);
    for (const int free : c.free) {
      meanOfSteps(pace, 100, free);  // the load changed: a window's steps to learn it
      const double best = stepMilliseconds(std::min(free, c.threads), free);
      EXPECT_LT(meanOfSteps(pace, 300, free), 1.1 * best)
          << c.threads << " threads, " << free << " free";
    }
  }
}

TEST(StepPace, OneThreadIsAlwaysAlone) {
  StepPace pace(1);
  for (int step = 0; step < 100; ++step) {
    ASSERT_EQ(pace.choose(), 1);
    pace.record(1, std::chrono::milliseconds(1));
  }
}

// A step the system held back once tries fewer threads without giving up the best count.
TEST(StepPace, OneSlowStepDoesNotMoveTheBest) {
  StepPace pace(8);
  meanOfSteps(pace, 300, 8);
  const int sharing = pace.choose();
  pace.record(sharing, std::chrono::milliseconds(100));
  EXPECT_LT(meanOfSteps(pace, 60, 8), 1.1 * stepMilliseconds(8, 8));
}
