#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::ml::whisper {

// How many of a pool's threads share the next of a run of short, alike steps: whichever count
// has been fastest lately, its neighbours tried now and then, half and twice it more rarely. On
// a machine whose other programs keep cores busy, threads that must meet dozens of times per
// step lose more waiting for a preempted one than they gain; the count that fits the cores left
// over is found by timing the steps, as the load comes and goes. Safe to share between threads.
class StepPace {
 public:
  static constexpr int kTrialInterval = 4;  // steps between two trials
  // A count last timed this many steps ago has an average of another load: it does not compete
  // until timed again, and that time replaces it.
  static constexpr long kStaleSteps = 64;
  // The weight of a step's time in its count's average.
  static constexpr double kWeight = 0.25;
  // A step of the best this much slower than its average has half the threads tried next; no
  // step counts for more than this multiple of its count's average.
  static constexpr double kJump = 2.0;
  // A count this much slower than the best is tried no sooner than its time is old, and so
  // rarely that its trials cost at most this share of the steps' time.
  static constexpr double kFarBehind = 1.3;
  static constexpr double kTrialCost = 0.02;
  // Steps after which any count is tried again: the load may have fallen without the best's
  // own time showing it.
  static constexpr double kLongestWait = 256;
  // Times a count takes before it may replace the best.
  static constexpr int kConfirmingSamples = 4;

  // Counts from 1 to `threads`; the first steps take all of them.
  explicit StepPace(int threads);

  int choose();
  // The time a step shared by `sharing` threads took.
  void record(int sharing, std::chrono::steady_clock::duration taken);

 private:
  struct Count {
    double average = 0;   // seconds per step
    int samples = 0;      // times in the average since the count was last stale
    long timedAt = 0;     // the step it was last timed at
    double bestThen = 0;  // the best count's average then
  };

  bool stale(const Count& count) const;  // mutex_ held

  std::mutex mutex_;
  std::vector<Count> counts_;  // by count; [0] unused
  long steps_ = 0;
  long trials_ = 0;
  int best_;
  int confirming_ = 0;       // a count that looked faster than the best on its first times
  int confirmingSteps_ = 0;  // steps it still takes before it competes
};

}  // namespace platform::ml::whisper
