#include "platform/ml/whisper/StepPace.h"

#include <algorithm>

namespace platform::ml::whisper {

StepPace::StepPace(int threads)
    : counts_(static_cast<std::size_t>(std::max(threads, 1)) + 1), best_(std::max(threads, 1)) {}

int StepPace::choose() {
  const int threads = static_cast<int>(counts_.size()) - 1;
  if (threads == 1) return 1;
  const std::lock_guard lock(mutex_);
  ++steps_;
  if (confirmingSteps_ > 0) {
    --confirmingSteps_;
    return confirming_;
  }
  if (steps_ % kTrialInterval != 0) return best_;
  // A neighbour and half or twice the best in turn: the best count moves by one as the load
  // drifts, and follows a large change of load in a few trials.
  const long turn = trials_++ % 4;
  int trial = turn == 0 ? best_ - 1 : turn == 1 ? best_ / 2 : turn == 2 ? best_ + 1 : best_ * 2;
  trial = std::clamp(trial, 1, threads);
  if (trial == best_) trial = best_ > 1 ? best_ - 1 : best_ + 1;
  // A count known to be far behind is tried again only once its time is old, and the further
  // behind, the rarer: its trials cost at most kTrialCost of the steps' time.
  const Count& candidate = counts_[static_cast<std::size_t>(trial)];
  const double best = counts_[static_cast<std::size_t>(best_)].average;
  // Far behind under a load since gone (the best is much faster now than then) says nothing.
  const bool sameLoad = best * kJump > candidate.bestThen;
  if (candidate.samples > 0 && sameLoad && candidate.average > kFarBehind * best) {
    const double wait = std::clamp((candidate.average - best) / (kTrialCost * best),
                                   static_cast<double>(kStaleSteps), kLongestWait);
    if (static_cast<double>(steps_ - candidate.timedAt) <= wait) return best_;
  }
  return trial;
}

void StepPace::record(int sharing, std::chrono::steady_clock::duration taken) {
  const std::lock_guard lock(mutex_);
  if (sharing < 1 || sharing >= static_cast<int>(counts_.size())) return;
  Count& count = counts_[static_cast<std::size_t>(sharing)];
  const double seconds = std::chrono::duration<double>(taken).count();
  if (stale(count)) count.samples = 0;  // an old average is of another load
  // A step of the best far slower than its average: the load may have risen, and half the
  // threads are tried on the next step rather than some later. (A fall of load shows in the
  // best's average, which frees counts timed under the old load for the next trials.)
  if (sharing == best_ && best_ > 1 && count.samples >= kConfirmingSamples &&
      seconds > kJump * count.average && confirmingSteps_ == 0) {
    confirming_ = best_ / 2;
    confirmingSteps_ = 1;
  }
  ++count.samples;
  if (count.samples == 1) {
    count.average = seconds;
  } else {
    // The first times are averaged alike; later, recent times count for more. One step the
    // system held back for long moves the average by a bounded amount, so it does not exile
    // the best count; a lasting rise of load moves it further with every step.
    const double weight = std::max(kWeight, 1.0 / static_cast<double>(count.samples));
    count.average += weight * (std::min(seconds, kJump * count.average) - count.average);
  }
  count.timedAt = steps_;
  count.bestThen = counts_[static_cast<std::size_t>(best_)].average;
  // A count that looks faster than the best on its first times takes a few more steps before
  // it may replace the best: one lucky step moves nothing.
  const Count& best = counts_[static_cast<std::size_t>(best_)];
  if (sharing != best_ && count.samples < kConfirmingSamples) {
    if (count.average < best.average && confirmingSteps_ == 0) {
      confirming_ = sharing;
      confirmingSteps_ = kConfirmingSamples - count.samples;
    } else if (count.average >= best.average && confirming_ == sharing) {
      confirmingSteps_ = 0;
    }
  }
  // Only counts timed lately and often enough compete: an average of an easier time is not
  // relied on until trials time that count again.
  for (std::size_t n = 1; n < counts_.size(); ++n) {
    const Count& current = counts_[static_cast<std::size_t>(best_)];
    const bool known = !stale(counts_[n]) && counts_[n].samples >= kConfirmingSamples;
    if (known && (stale(current) || counts_[n].average < current.average)) {
      best_ = static_cast<int>(n);
    }
  }
}

bool StepPace::stale(const Count& count) const {
  return count.samples == 0 || steps_ - count.timedAt > kStaleSteps;
}

}  // namespace platform::ml::whisper
