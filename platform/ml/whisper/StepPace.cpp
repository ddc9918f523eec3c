#include "platform/ml/whisper/StepPace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace platform::ml::whisper {

StepPace::StepPace(int threads, ReadyThreads readyThreads)
    : threads_(std::max(threads, 1)),
      readyThreads_(std::move(readyThreads)),
      middle_(threads_),
      times_(static_cast<std::size_t>(threads_) + 1) {}

double StepPace::Times::median() const {
  const std::size_t kept = std::min(count, kKept);
  if (kept == 0) return HUGE_VAL;
  std::array<double, kKept> sorted = seconds;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(kept));
  return kept % 2 == 1 ? sorted[kept / 2] : (sorted[kept / 2 - 1] + sorted[kept / 2]) / 2;
}

int StepPace::choose(Clock::time_point now) {
  if (threads_ == 1) return 1;
  const std::lock_guard lock(mutex_);
  ++step_;
  followLoad(now);
  // Other programs' threads leave fewer processors free than the search's counts: a thread
  // each, and at least two, since a lone thread that shares its processor with another
  // program's gets half of it, and a second thread gains more than its waits cost.
  const int spare =
      std::clamp(static_cast<int>(std::lround(free_)), std::min(2, threads_), threads_);
  searched_ = spare == threads_ || spare > middle_;
  if (!searched_) {
    previousTimed_ = 0;  // the search's next step comes after another count
    return spare;
  }
  if (repeats_ > 0) {
    --repeats_;
    return repeated_;
  }
  return search(spare);
}

void StepPace::followLoad(Clock::time_point now) {
  if (readyThreads_) {
    if (const auto ready = readyThreads_()) {
      const double others = std::max(*ready - 1, 0);  // the caller is one of them
      if (!others_) {
        others_ = others;
      } else {
        // Weighted by the time since the last count, so a count after a pause stands almost
        // alone and counts at every short step are smoothed over kSettling.
        const double elapsed = std::chrono::duration<double>(now - sampledAt_).count();
        const double settling = std::chrono::duration<double>(kSettling).count();
        *others_ += (1.0 - std::exp(-std::max(elapsed, 0.0) / settling)) * (others - *others_);
      }
      sampledAt_ = now;
    }
  }
  free_ = std::clamp(threads_ - others_.value_or(0.0), 1.0, static_cast<double>(threads_));
  if (std::abs(free_ - timedFree_) >= kNewLoad) {
    // The memory's pace does not change with the load, but every time taken does.
    timedFree_ = free_;
    repeats_ = 0;
    for (auto& times : times_) times.count = 0;
  }
}

int StepPace::search(int most) {
  while (true) {
    const int low = std::max(middle_ - kReach, 1);
    const int high = std::min(middle_ + kReach, most);
    // The middle first, then the counts around it from the nearest out, each a few times.
    for (int distance = 0; distance <= kReach; ++distance) {
      for (const int n : {middle_ - distance, middle_ + distance}) {
        if (n >= low && n <= high && times_[static_cast<std::size_t>(n)].count < kFirstTimes) {
          return tried(n);
        }
      }
    }
    const int best = fastest(low, high);
    if (best != middle_) {
      centreOn(best);  // the counts beyond it may be faster still
      continue;
    }
    // Another count is timed again once its wait is over, the most overdue first.
    const double bestTime = times_[static_cast<std::size_t>(best)].median();
    int due = 0;
    long overdue = 0;
    for (int n = low; n <= high; ++n) {
      if (n == best) continue;
      const auto& times = times_[static_cast<std::size_t>(n)];
      // Far behind under a load since gone (the middle is much faster now than then) says
      // little: such a count waits no longer than one close by.
      const bool sameLoad = times.middleThen < kEasier * bestTime;
      const double behind = sameLoad ? kTrialSteps * (times.median() / bestTime - 1.0) : 0.0;
      const auto wait = static_cast<long>(std::clamp(
          behind / kTrialShare, static_cast<double>(kShortestWait), double(kLongestWait)));
      const long waited = step_ - times.triedAt;
      if (waited >= wait && waited - wait >= overdue) {
        due = n;
        overdue = waited - wait;
      }
    }
    if (due == 0) return best;
    repeated_ = due;
    repeats_ = kTrialSteps - 1;
    return tried(due);
  }
}

void StepPace::centreOn(int middle) {
  middle_ = middle;
  // Counts not tried lately were timed under some other load.
  for (std::size_t n = 1; n < times_.size(); ++n) {
    if (std::abs(static_cast<int>(n) - middle) > kReach) times_[n].count = 0;
  }
}

int StepPace::fastest(int low, int high) const {
  int best = middle_;
  for (int n = low; n <= high; ++n) {
    if (times_[static_cast<std::size_t>(n)].median() <
        (1.0 - kMargin) * times_[static_cast<std::size_t>(best)].median()) {
      best = n;
    }
  }
  return best;
}

int StepPace::tried(int sharing) {
  times_[static_cast<std::size_t>(sharing)].triedAt = step_;
  return sharing;
}

void StepPace::record(int sharing, Clock::duration taken) {
  const std::lock_guard lock(mutex_);
  if (!searched_ || sharing < 1 || sharing > threads_) return;
  // The first step of a count after another wakes threads that have slept, maybe on
  // processors that slept too: its time says little of the count's.
  const bool settled = sharing == previousTimed_;
  previousTimed_ = sharing;
  if (!settled) return;
  Times& times = times_[static_cast<std::size_t>(sharing)];
  const double seconds = std::chrono::duration<double>(taken).count();
  // A step can be held back for long, but not be much faster than the count allows: a time far
  // below the others says the load fell, and they go.
  if (seconds * kEasier < times.median()) times.count = 0;
  times.seconds[times.count % kKept] = seconds;
  ++times.count;
  times.middleThen = times_[static_cast<std::size_t>(middle_)].median();
}

std::optional<int> readyThreadsOfLoadLine(std::string_view line) {
  // Three load averages, then "running/all".
  std::size_t field = 0;
  for (int skipped = 0; skipped < 3; ++skipped) {
    field = line.find(' ', field);
    if (field == std::string_view::npos) return std::nullopt;
    ++field;
  }
  const std::string_view rest = line.substr(field);
  int ready = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ready);
  if (error != std::errc{} || end == rest.data() + rest.size() || *end != '/' || ready < 0) {
    return std::nullopt;
  }
  return ready;
}

StepPace::ReadyThreads machineReadyThreads() {
  struct LoadFile {
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    LoadFile() = default;
    LoadFile(const LoadFile&) = delete;
    LoadFile& operator=(const LoadFile&) = delete;
    ~LoadFile() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto file = std::make_shared<const LoadFile>();
  if (file->fd < 0) return {};
  return [file]() -> std::optional<int> {
    char line[128];
    const ssize_t read = ::pread(file->fd, line, sizeof line, 0);
    if (read <= 0) return std::nullopt;
    return readyThreadsOfLoadLine(std::string_view(line, static_cast<std::size_t>(read)));
  };
}

}  // namespace platform::ml::whisper
