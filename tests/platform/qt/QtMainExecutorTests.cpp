#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// executor; closing it lets them all go, and what the main thread posts afterwards is neither run
// nor kept.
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

  {
    auto owner = std::make_shared<Owner>(Owner{executor});
    late = owner;
    executor->post([owner, &ran] { ran = true; });
  }
  EXPECT_TRUE(late.expired());
  EXPECT_FALSE(executor->postAfter(1ms, [&ran] { ran = true; }).isPending());
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  executor.reset();
  EXPECT_TRUE(weakExecutor.expired());
}

namespace {

// Records the thread it is destroyed on, and Qt's warnings meanwhile (from any thread).
struct ThreadProbe {
  struct Record {
    std::mutex mutex;
    std::optional<std::thread::id> destroyedOn;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<platform::QtMainExecutor> executor;
  ThreadProbe() = default;
  ThreadProbe(const ThreadProbe&) = delete;
  ThreadProbe& operator=(const ThreadProbe&) = delete;
  ~ThreadProbe() {
    std::lock_guard lock(record->mutex);
    record->destroyedOn = std::this_thread::get_id();
  }
};

std::optional<std::thread::id> destroyedOn(const std::shared_ptr<ThreadProbe::Record>& record) {
  std::lock_guard lock(record->mutex);
  return record->destroyedOn;
}

std::mutex warningsMutex;
std::vector<std::string> warnings;

struct QtWarningCapture {
  QtWarningCapture() {
    previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
          std::lock_guard lock(warningsMutex);
          warnings.push_back(text.toStdString());
        });
  }
  ~QtWarningCapture() { qInstallMessageHandler(previous); }
  std::vector<std::string> messages() {
    std::lock_guard lock(warningsMutex);
    return std::exchange(warnings, {});
  }
  QtMessageHandler previous;
};

platform::Task<void> holdsThroughBackgroundWork(std::shared_ptr<ThreadProbe> probe,
                                                std::shared_future<void> release,
                                                std::shared_ptr<std::promise<void>> started) {
  auto work = [release, started] {
    started->set_value();
    release.wait();
  };
  co_await platform::onBackground(std::move(work));
  probe.reset();
}

}  // namespace

// Quitting closes the executor while a background job still runs. When the job ends, its task
// cannot resume; its frames (and with them the last reference to the executor) must not be
// destroyed on the worker, where Qt refuses to let go of the executor's notifier.
TEST_F(QtFixture, ABackgroundJobEndingAfterClosingDestroysNothingOnItsWorker) {
  QtWarningCapture capture;
  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto pool = std::make_shared<platform::ThreadPoolQueue>(1);
  auto probe = std::make_shared<ThreadProbe>();
  probe->executor = executor;
  const auto record = probe->record;
  std::promise<void> release;
  auto started = std::make_shared<std::promise<void>>();
  auto workStarted = started->get_future();
  platform::spawn(
      platform::TaskEnvironment{executor, pool},
      holdsThroughBackgroundWork(std::move(probe), release.get_future().share(), started));
  runUntil([&] { return workStarted.wait_for(0s) == std::future_status::ready; });

  executor->close();
  executor.reset();
  release.set_value();
  pool.reset();  // finishes the job, then joins

  const auto thread = destroyedOn(record);
  EXPECT_TRUE(!thread || *thread == std::this_thread::get_id());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});
}

// Whatever drops the last reference to the executor on another thread: its notifier, timers and
// queued jobs are left to the main thread, where nothing queued runs any more.
TEST_F(QtFixture, TheLastReferenceGoingOnAnotherThreadLeavesEverythingToTheMainThread) {
  QtWarningCapture capture;
  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto queued = std::make_shared<ThreadProbe>();
  auto timed = std::make_shared<ThreadProbe>();
  const auto queuedRecord = queued->record;
  const auto timedRecord = timed->record;
  bool ran = false;
  executor->post([queued = std::move(queued), &ran] { ran = true; });
  executor->postAfter(1ms, [timed = std::move(timed), &ran] { ran = true; });

  std::thread other([executor = std::move(executor)]() mutable { executor.reset(); });
  other.join();
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});

  runUntil([&] { return destroyedOn(queuedRecord) && destroyedOn(timedRecord); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyedOn(queuedRecord), std::this_thread::get_id());
  EXPECT_EQ(destroyedOn(timedRecord), std::this_thread::get_id());
}
