/*
 * Tests ProgressRelay, which wraps a progress callback together with the run's lock-guarded
 * TranscriptionTimings held through a shared pointer. Before each report reaches the callback, the
 * relay stamps it with a window number derived from the counters, and it hands back the callback's
 * optional answer. The run changes those counters through modify() while reports arrive on other
 * threads, and one test races the two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/dazivizi/core/ProgressRelay.h"

namespace dazivizi {
namespace {

using GuardedTimings = ProgressRelay::GuardedTimings;

TranscriptionProgress report() {
  return TranscriptionProgress(TranscriptionTimings(), "text", {1, 2}, std::nullopt, -0.1f, 1.0f);
}

TEST(ProgressRelayTest, StampsTheRunsWindowNumber) {
  auto timings = std::make_shared<GuardedTimings>(
      TranscriptionTimings({.totalDecodingFallbacks = 2, .totalDecodingWindows = 5}));
  std::vector<std::int64_t> seen;
  ProgressRelay relay(timings, [&seen](const TranscriptionProgress& progress) {
    seen.push_back(progress.windowId);
    return std::optional<bool>(false);
  });
  // The id is windows minus fallbacks: 5 - 2 = 3 here, and 6 - 2 = 4 after the modify below.
  EXPECT_EQ(relay(report()), false);
  timings->modify([](TranscriptionTimings& t) { t.totalDecodingWindows += 1; });
  EXPECT_EQ(relay(report()), false);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 4}));
}

TEST(ProgressRelayTest, AnswersNothingWithoutCallbackOrRun) {
  auto timings = std::make_shared<GuardedTimings>(TranscriptionTimings());
  EXPECT_EQ(ProgressRelay(timings, {})(report()), std::nullopt);
  int calls = 0;
  ProgressRelay relay(timings, [&calls](const TranscriptionProgress&) {
    ++calls;
    return std::optional<bool>(true);
  });
  // Once the last owner of the timings is released the relay finds no run, answers nullopt and
  // never calls the callback.
  timings.reset();
  EXPECT_EQ(relay(report()), std::nullopt);
  EXPECT_EQ(calls, 0);
}

TEST(ProgressRelayTest, WindowIdOfOddCountersStaysInRange) {
  TranscriptionTimings timings;
  timings.totalDecodingWindows = 2.9;
  // Fractions truncate toward zero, NaN maps to 0, and values beyond the int64 range clamp to its
  // ends instead of overflowing.
  EXPECT_EQ(ProgressRelay::windowId(timings), 2);
  timings.totalDecodingWindows = std::nan("");
  EXPECT_EQ(ProgressRelay::windowId(timings), 0);
  timings.totalDecodingWindows = 1e300;
  EXPECT_EQ(ProgressRelay::windowId(timings), std::numeric_limits<std::int64_t>::max());
  timings.totalDecodingWindows = -1e300;
  EXPECT_EQ(ProgressRelay::windowId(timings), std::numeric_limits<std::int64_t>::min());
}

// Reports arrive on other threads while the run keeps counting windows and fallbacks.
TEST(ProgressRelayTest, RelayReadsCountersWhileTheRunUpdatesThem) {
  auto timings = std::make_shared<GuardedTimings>(TranscriptionTimings());
  std::atomic<std::int64_t> largest{0};
  ProgressRelay relay(timings, [&largest](const TranscriptionProgress& progress) {
    std::int64_t id = progress.windowId;
    std::int64_t seen = largest.load();
    // A compare-and-swap loop keeps the largest id any reporter saw. A failed exchange reloads
    // seen, and the loop retries only while id is still larger.
    while (id > seen && !largest.compare_exchange_weak(seen, id)) {
    }
    return std::optional<bool>();
  });
  constexpr int kWindows = 2000;
  std::thread run([&] {
    for (int i = 0; i < kWindows; ++i) {
      timings->modify([](TranscriptionTimings& t) {
        t.totalDecodingWindows += 2;
        t.totalDecodingFallbacks += 1;
      });
    }
  });
  std::vector<std::thread> reporters;
  for (int r = 0; r < 3; ++r) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) relay(report());
    });
  }
  run.join();
  for (auto& reporter : reporters) reporter.join();
  // This last report comes after every thread has joined, so it reads the final counters. Those
  // are 4000 windows minus 2000 fallbacks, which is why the maximum equals kWindows.
  relay(report());
  EXPECT_EQ(largest.load(), kWindows);
}

}  // namespace
}  // namespace dazivizi
