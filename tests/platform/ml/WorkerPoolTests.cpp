#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ml/whisper/WhisperKernels.h"

using platform::ml::whisper::WorkerPool;

// Every index is visited exactly once per loop, also when two threads share the pool and loops
// of every size follow one another.
TEST(WorkerPool, VisitsEveryIndexOnceWhileTwoThreadsTakeTurns) {
  WorkerPool pool(4);
  const auto runLoops = [&pool](std::size_t seed) {
    for (std::size_t round = 0; round < 200; ++round) {
      const std::size_t count = (seed * 31 + round * 17) % 300;
      std::vector<std::atomic<int>> visits(count);
      pool.parallelFor(count, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << count << " " << i;
    }
  };
  std::thread other(runLoops, 1);
  runLoops(2);
  other.join();
}

TEST(WorkerPool, KeepsSmallLoopsOnTheCallingThread) {
  WorkerPool pool(8);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  pool.parallelFor(100, 64, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere);
}
