/*
 * Checks the manual executor, whose virtual clock moves only through advance, along with the
 * virtual clock that reads it and the worker queues. Posts run in order on runUntilIdle, while
 * timers run when advance reaches their deadline, in deadline order and then scheduling order. The
 * clock is set to each deadline as its timer runs, and a cancellation is honoured just before a
 * timer would run. The manual worker queue runs jobs only when asked, while the serial and pool
 * queues run them on threads and finish submitted work in their destructors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

using namespace std::chrono_literals;
using platform::ManualExecutor;

TEST(ManualExecutor, PostsRunInOrderAndTimersByDeadline) {
  ManualExecutor executor;
  std::string order;
  executor.postAfter(30ms, [&] { order += "c"; });
  executor.postAfter(10ms, [&] { order += "a"; });
  executor.postAfter(10ms, [&] { order += "b"; });  // same deadline: scheduling order
  executor.post([&] { order += "1"; });
  executor.post([&] { order += "2"; });

  // Only the two posts run, and the returned count leaves the timers out.
  EXPECT_EQ(executor.runUntilIdle(), 2u);
  EXPECT_EQ(order, "12");
  executor.advance(9ms);
  EXPECT_EQ(order, "12");
  // At 10 ms both due timers run, in the order they were scheduled.
  executor.advance(1ms);
  EXPECT_EQ(order, "12ab");
  executor.advance(100ms);
  EXPECT_EQ(order, "12abc");
  // advance adds to the clock: 9 + 1 + 100 ms is 110 ms.
  EXPECT_EQ(executor.now(), 110ms);
  EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualExecutor, TimersSeeTheirOwnDeadlineAndPostsInBetweenRun) {
  ManualExecutor executor;
  std::vector<std::chrono::nanoseconds> seen;
  executor.postAfter(5ms, [&] {
    seen.push_back(executor.now());
    executor.post([&] { seen.push_back(executor.now()); });
    executor.postAfter(5ms, [&] { seen.push_back(executor.now()); });
  });
  executor.advance(1s);
  // The post made inside the 5 ms timer runs before time moves on, still at 5 ms, while the nested
  // 5 ms timer runs at 10 ms.
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{5ms, 5ms, 10ms}));
}

TEST(ManualExecutor, CancelledTimerNeverRuns) {
  ManualExecutor executor;
  bool ran = false;
  auto timer = executor.postAfter(10ms, [&] { ran = true; });
  EXPECT_TRUE(timer.isPending());
  timer.cancel();
  EXPECT_FALSE(timer.isPending());
  // A cancelled timer no longer counts as pending.
  EXPECT_EQ(executor.pendingCount(), 0u);
  executor.advance(1s);
  EXPECT_FALSE(ran);
  timer.cancel();  // idempotent after the deadline too
}

TEST(ManualExecutor, TimerCancelledByAnEarlierJobAtTheSameInstantDoesNotRun) {
  ManualExecutor executor;
  bool ran = false;
  platform::TimerHandle second;
  executor.postAfter(10ms, [&] { second.cancel(); });
  // Both timers share the 10 ms deadline, so the first one runs and cancels the second before its
  // turn.
  second = executor.postAfter(10ms, [&] { ran = true; });
  executor.advance(10ms);
  EXPECT_FALSE(ran);
}

TEST(ManualExecutor, PostsFromAnotherThreadAreQueued) {
  ManualExecutor executor;
  std::atomic<int> count = 0;
  std::thread other([&] {
    EXPECT_FALSE(executor.isMainThread());
    for (int i = 0; i < 100; ++i) executor.post([&] { ++count; });
  });
  other.join();
  // The thread that built the executor counts as the main thread.
  EXPECT_TRUE(executor.isMainThread());
  executor.runUntilIdle();
  EXPECT_EQ(count, 100);
}

TEST(VirtualClock, FollowsTheExecutor) {
  auto executor = std::make_shared<ManualExecutor>();
  platform::WallTime start{std::chrono::seconds{1000}};
  platform::VirtualClock clock(executor, start);
  EXPECT_EQ(clock.uptime(), 0ms);
  executor->advance(1500ms);
  EXPECT_EQ(clock.uptime(), 1500ms);
  // Wall time is the start plus the executor's elapsed time.
  EXPECT_EQ(clock.now(), start + 1500ms);
}

TEST(WorkerQueues, ManualQueueRunsInSubmissionOrderIncludingNestedSubmissions) {
  platform::ManualWorkerQueue queue;
  std::string order;
  queue.submit([&] {
    order += "a";
    queue.submit([&] { order += "c"; });
  });
  queue.submit([&] { order += "b"; });
  EXPECT_EQ(queue.pendingCount(), 2u);
  // The count includes the job submitted by a running job, which runs after those already queued.
  EXPECT_EQ(queue.runAll(), 3u);
  EXPECT_EQ(order, "abc");
}

TEST(WorkerQueues, SerialQueueKeepsOrderAndPoolFinishesSubmittedJobs) {
  std::vector<int> seen;
  {
    platform::SerialQueue serial;
    for (int i = 0; i < 50; ++i) serial.submit([&seen, i] { seen.push_back(i); });
  }  // the destructor finishes what was submitted
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);

  std::atomic<int> sum = 0;
  {
    platform::ThreadPoolQueue pool(4);
    for (int i = 1; i <= 100; ++i) pool.submit([&sum, i] { sum += i; });
  }
  // 1 + 2 + … + 100 is 5050, so every pool job ran before the destructor returned.
  EXPECT_EQ(sum, 5050);
}

TEST(WorkerQueues, PoolMayBeReleasedByOneOfItsOwnJobs) {
  auto pool = std::make_shared<platform::SerialQueue>();
  std::promise<void> testLetGo;
  std::promise<void> released;
  auto letGo = testLetGo.get_future();
  auto done = released.get_future();
  // Once the test lets go, the job holds the only reference: the pool is destroyed on its own
  // worker thread, which must not join itself.
  pool->submit([pool, &letGo, &released]() mutable {
    // Waiting here makes the test's reset happen first, so the job's own reset drops the last
    // reference.
    letGo.wait();
    pool.reset();
    released.set_value();
  });
  pool.reset();
  testLetGo.set_value();
  done.wait();
  SUCCEED();
}
