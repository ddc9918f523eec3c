#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/dazivizi/core/ProgressDispatcher.h"

namespace dazivizi {
namespace {

// Collects job numbers and waits, with a deadline, until enough have run.
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;

  void add(int value) {
    std::lock_guard lock(mutex);
    order.push_back(value);
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= count; });
  }
};

TEST(ProgressDispatcherTest, DeliversEveryReportInOrderFromBusyAndIdleStates) {
  Delivered delivered;
  ProgressDispatcher dispatcher(std::chrono::microseconds(500));
  for (int i = 0; i < 100; ++i) dispatcher.submit([&, i] { delivered.add(i); });
  ASSERT_TRUE(delivered.waitFor(100));
  // Long after the last burst the worker sleeps until woken; the next report still arrives.
  std::this_thread::yield();
  dispatcher.submit([&] { delivered.add(100); });
  ASSERT_TRUE(delivered.waitFor(101));
  std::vector<int> expected(101);
  for (int i = 0; i <= 100; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(delivered.order, expected);
}

TEST(ProgressDispatcherTest, RunsWhatIsLeftWhenItGoes) {
  Delivered delivered;
  {
    ProgressDispatcher dispatcher;
    for (int i = 0; i < 10; ++i) dispatcher.submit([&, i] { delivered.add(i); });
  }
  EXPECT_EQ(delivered.order.size(), 10u);
}

}  // namespace
}  // namespace dazivizi
