#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <string>
#include <thread>

#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/qt/QtMainExecutor.h"

using namespace std::chrono_literals;

namespace {

int argc = 1;
char name[] = "qt-executor-tests";
char* argv[] = {name, nullptr};

struct QtFixture : ::testing::Test {
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  // Spins the event loop until `done`; Qt's own timers and queued calls drive it, no sleeping.
  template <class Predicate>
  void runUntil(Predicate done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
};

platform::Task<std::string> roundTrip() {
  auto value = co_await platform::onBackground([] { return std::string("from the worker"); });
  co_await platform::sleepFor(5ms);
  co_return value;
}

}  // namespace

TEST_F(QtFixture, PostsFromAnyThreadRunInOrderOnTheMainThread) {
  auto executor = std::make_shared<platform::QtMainExecutor>();
  std::string order;
  bool allOnMain = true;
  executor->post([&] { order += "a"; });
  std::thread other([&] {
    EXPECT_FALSE(executor->isMainThread());
    executor->post([&] {
      allOnMain = allOnMain && executor->isMainThread();
      order += "b";
    });
  });
  other.join();
  executor->post([&] { order += "c"; });
  runUntil([&] { return order.size() == 3; });
  EXPECT_EQ(order, "abc");
  EXPECT_TRUE(allOnMain);
}

TEST_F(QtFixture, CancelledTimerNeverRunsAndTasksRunOnTheLoop) {
  auto executor = std::make_shared<platform::QtMainExecutor>();
  bool cancelledRan = false;
  bool laterRan = false;
  auto timer = executor->postAfter(1ms, [&] { cancelledRan = true; });
  timer.cancel();
  executor->postAfter(20ms, [&] { laterRan = true; });

  auto pool = std::make_shared<platform::ThreadPoolQueue>(1);
  std::optional<platform::TaskOutcome<std::string>> result;
  platform::spawn(platform::TaskEnvironment{executor, pool}, roundTrip(),
                  std::function<void(platform::TaskOutcome<std::string>)>(
                      [&](platform::TaskOutcome<std::string> r) { result.emplace(std::move(r)); }));
  runUntil([&] { return laterRan && result.has_value(); });
  EXPECT_FALSE(cancelledRan);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, "from the worker");
}

// At the end of the application, jobs and timers nobody will run hold objects that hold the
// executor; closing it lets them all go, and what is posted afterwards is neither run nor kept.
TEST_F(QtFixture, ClosingDestroysTheJobsAndTimersLeftUnrunAndRefusesLaterOnes) {
  struct Owner {
    std::shared_ptr<platform::QtMainExecutor> executor;
  };
  auto executor = std::make_shared<platform::QtMainExecutor>();
  std::weak_ptr<platform::QtMainExecutor> weakExecutor = executor;
  bool ran = false;
  std::weak_ptr<Owner> queued, timed, late;
  {
    auto owner = std::make_shared<Owner>(Owner{executor});
    queued = owner;
    executor->post([owner, &ran] { ran = true; });
    auto timerOwner = std::make_shared<Owner>(Owner{executor});
    timed = timerOwner;
    executor->postAfter(1h, [timerOwner, &ran] { ran = true; });
  }
  executor->close();
  EXPECT_TRUE(queued.expired());
  EXPECT_TRUE(timed.expired());

  std::thread other([&] {
    auto owner = std::make_shared<Owner>(Owner{executor});
    late = owner;
    executor->post([owner, &ran] { ran = true; });
  });
  other.join();
  EXPECT_TRUE(late.expired());
  EXPECT_FALSE(executor->postAfter(1ms, [&ran] { ran = true; }).isPending());
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  executor.reset();
  EXPECT_TRUE(weakExecutor.expired());
}
