#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::ml::whisper {

// How many of a pool's threads share the next of a run of short, alike steps.
//
// Threads that meet dozens of times per step lose more waiting for a preempted one than they
// gain once other programs keep the processors busy, so no more threads share a step than the
// processors the machine's other ready threads leave free, counted at every step (but two where
// none are free: a lone thread gets half a processor). Where the load leaves more free than
// the search's counts, the steps' times decide: the steps read their weights from
// memory, and past some count more threads only wait for its bandwidth. A search finds that
// count: the fastest of a middle count and those around it runs, the others are timed now and
// then, and one found faster becomes the middle. Safe to share between threads.
class StepPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The machine's threads running or ready to run at this moment, the caller included; nullopt
  // when the system does not tell.
  using ReadyThreads = std::function<std::optional<int>()>;

  // About how long the estimate of other programs' ready threads takes to follow a change.
  static constexpr std::chrono::milliseconds kSettling{50};
  // A change of the free processors this large has the search time its counts afresh.
  static constexpr double kNewLoad = 2.0;
  // The search's counts are the middle and those up to kReach from it: the steps' times need
  // not fall steadily towards the fastest count, a neighbour may be no faster where one beyond
  // is.
  static constexpr int kReach = 2;
  // Times each count takes before the fastest is chosen; the median of the last kKept decides,
  // and a count must be kMargin faster than the middle to replace it.
  static constexpr std::size_t kFirstTimes = 2;
  static constexpr std::size_t kKept = 5;
  static constexpr double kMargin = 0.08;
  // A count other than the middle is timed again after at least kShortestWait steps, at most
  // kLongestWait, and the slower it was, the later: its trials cost about kTrialShare of the
  // steps' time. A trial takes kTrialSteps steps, of which the first is not timed.
  static constexpr long kShortestWait = 32;
  static constexpr long kLongestWait = 256;
  static constexpr double kTrialShare = 0.01;
  static constexpr int kTrialSteps = 2;
  // A count timed while the middle took this much longer than now waits no longer than a
  // close one; a time this much shorter than a count's median replaces its times.
  static constexpr double kEasier = 1.5;

  // Counts from 1 to `threads`.
  StepPace(int threads, ReadyThreads readyThreads);

  int choose(Clock::time_point now);
  // The time a step shared by `sharing` threads took.
  void record(int sharing, Clock::duration taken);

 private:
  struct Times {
    std::array<double, kKept> seconds{};
    std::size_t count = 0;  // times taken since the search's counts were last reset
    long triedAt = 0;       // the step it was last chosen at
    double middleThen = 0;  // the middle's median when it was last timed
    double median() const;  // infinite without times
  };

  void followLoad(Clock::time_point now);  // mutex_ held
  int search(int most);                    // mutex_ held
  void centreOn(int middle);               // mutex_ held
  int fastest(int low, int high) const;    // mutex_ held
  int tried(int sharing);                  // mutex_ held; answers `sharing`

  const int threads_;
  const ReadyThreads readyThreads_;
  std::mutex mutex_;
  std::optional<double> others_;  // other threads ready to run, smoothed over kSettling
  Clock::time_point sampledAt_;
  double free_ = 0;           // processors the other threads leave free, at least one
  double timedFree_ = 0;      // free_ when the search's counts were last reset
  int middle_;                // the search's middle count
  std::vector<Times> times_;  // by count; [0] unused
  long step_ = 0;
  int repeated_ = 0;       // the count a trial runs
  int repeats_ = 0;        // steps of it still to come
  bool searched_ = false;  // whether the search chose the last count
  int previousTimed_ = 0;  // the count of the last step the search chose
};

// The live count of the machine's running and ready threads: the fourth field of
// /proc/loadavg, read anew at every call; empty where the file cannot be opened.
StepPace::ReadyThreads machineReadyThreads();

// The running and ready threads a /proc/loadavg line tells ("0.52 0.58 0.59 3/411 12345" →
// 3), nullopt for any other text.
std::optional<int> readyThreadsOfLoadLine(std::string_view line);

}  // namespace platform::ml::whisper
