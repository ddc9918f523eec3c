/*
 * Tests WorkerPool::forEach, which runs a body once for each index below a count on pool threads,
 * up to the given parallelism, with the calling thread taking part. Occupancy records how many
 * bodies run at once, which indices were seen and which threads ran them, so each test can check
 * coverage and the concurrency limit. A pool is built with a thread count and an optional factory
 * that starts each thread. The tests use the factory to count thread starts, or to make every
 * start fail so that the caller does all the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/utilities/WorkerPool.h"

namespace dazivizi {
namespace {

// Notes how many calls run at once and on which threads.
struct Occupancy {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::mutex mutex;
  std::multiset<std::size_t> indices;
  std::set<std::thread::id> threads;

  void enter(std::size_t index) {
    // compare_exchange_weak reloads seen when it fails, so the loop ends once most holds a value
    // at least as large as now, even if another thread raised it first.
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The sets are not thread-safe, so both inserts happen under the mutex.
    std::lock_guard lock(mutex);
    indices.insert(index);
    threads.insert(std::this_thread::get_id());
  }
  void leave() { --running; }
};

std::multiset<std::size_t> everyIndex(std::size_t count) {
  std::multiset<std::size_t> all;
  for (std::size_t i = 0; i < count; ++i) all.insert(i);
  return all;
}

TEST(WorkerPool, RunsEveryIndexOnceWithinItsBounds) {
  std::atomic<int> started = 0;
  WorkerPool pool(3, [&](std::function<void()> work) {
    ++started;
    return std::thread(std::move(work));
  });
  struct Case {
    std::size_t count;
    std::size_t parallelism;
    int most;  // calls at once, the caller included
  };
  // Parallelism above the pool's three threads is capped at three workers plus the caller, so at
  // most 4 calls at once. Parallelism 2 allows 2, and 0 still runs all five indices, one at a
  // time.
  for (const Case c : {Case{200, 1000, 4}, Case{200, 2, 2}, Case{5, 0, 1}}) {
    SCOPED_TRACE(c.parallelism);
    Occupancy occupancy;
    pool.forEach(c.count, c.parallelism, [&](std::size_t i) {
      occupancy.enter(i);
      // Long enough for the others to join in.
      volatile double sink = 0;
      for (int k = 0; k < 20000; ++k) sink = sink + k;
      occupancy.leave();
    });
    EXPECT_EQ(occupancy.indices, everyIndex(c.count));
    EXPECT_LE(occupancy.most.load(), c.most);
  }
  // Across all three batches no more than the pool's 3 threads are started, and threadCount
  // reports exactly the started ones.
  EXPECT_LE(started.load(), 3);
  EXPECT_EQ(pool.threadCount(), static_cast<std::size_t>(started.load()));
}

TEST(WorkerPool, WithoutThreadsTheCallerDoesAllTheWork) {
  testing::EngineLogCapture log(Logging::LogLevel::error);
  // Every start throws the same error std::thread reports when it runs out of resources. The pool
  // logs it and goes on with no threads.
  WorkerPool pool(4, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Occupancy occupancy;
  pool.forEach(10, 10, [&](std::size_t i) {
    occupancy.enter(i);
    occupancy.leave();
  });
  EXPECT_EQ(occupancy.indices, everyIndex(10));
  EXPECT_EQ(occupancy.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(pool.threadCount(), 0u);
  ASSERT_FALSE(log.lines().empty());
  // rfind with position 0 checks that the first logged line begins with this text.
  EXPECT_EQ(log.lines().front().rfind("Could not start an engine worker thread: ", 0), 0u);
}

TEST(WorkerPool, ABodyMayRunABatchOfItsOwnAndAFailingOneEndsOnlyItself) {
  testing::EngineLogCapture log(Logging::LogLevel::error);
  // One worker: every outer call waits on inner ones, which its own thread runs.
  WorkerPool pool(1);
  std::atomic<int> inner = 0;
  pool.forEach(4, 4, [&](std::size_t i) {
    // Index 3 throws and its failure is logged. Each of the other three outer calls still runs
    // four inner calls, so inner reaches 3 × 4 = 12.
    if (i == 3) throw std::runtime_error("input 3 failed");
    pool.forEach(4, 4, [&](std::size_t) { ++inner; });
  });
  EXPECT_EQ(inner.load(), 12);
  EXPECT_TRUE(log.contains("An engine worker task failed: input 3 failed"));
}

}  // namespace
}  // namespace dazivizi
