/*
 * Tests the coroutine Task library. spawn starts a Task in a TaskEnvironment that pairs a main
 * executor with a worker queue, reports its TaskOutcome (a value or an exception_ptr) to an
 * optional callback, and returns a handle that can cancel it. The fixture uses ManualExecutor and
 * ManualWorkerQueue so each test steps main-thread turns, virtual time and worker jobs by hand and
 * can observe every state in between. The tests cover nested awaits, exceptions crossing awaits
 * and threads, onBackground hopping to the worker and back, sleepFor, cancellation at an await,
 * withContinuation resumed from other threads, and which thread destroys coroutine frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"

using namespace std::chrono_literals;
using platform::CancellationError;
using platform::Task;
using platform::TaskOutcome;

namespace {

struct TaskFixture : ::testing::Test {
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::ManualWorkerQueue> worker =
      std::make_shared<platform::ManualWorkerQueue>();
  platform::TaskEnvironment environment{executor, worker};

  // Runs main and worker until neither has anything left to do.
  void drain() {
    // Worker jobs queue resumptions on the main executor and main turns may queue worker jobs, so
    // the loop repeats until a full pass runs nothing.
    while (executor->runUntilIdle() + worker->runAll() > 0) {
    }
  }
};

Task<int> answer() {
  co_return 42;
}

Task<int> addOne(int value) {
  int inner = co_await answer();
  co_return inner + value;
}

// The throw sits in a coroutine body, so it becomes the Task's error when the task runs rather
// than escaping the call to fails().
Task<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<std::string> catches() {
  std::string caught;
  try {
    // Awaiting a failed Task rethrows its exception at the co_await, so catches() returns "boom".
    co_await fails();
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  co_return caught;
}

Task<int> background(std::vector<std::string>* log) {
  log->push_back("before");
  // The lambda runs on the worker queue; the coroutine then resumes on the main executor with its
  // return value.
  int value = co_await platform::onBackground([log] {
    log->push_back("worker");
    return 7;
  });
  log->push_back("after");
  co_return value;
}

Task<void> sleeper(std::vector<std::string>* log, std::chrono::milliseconds delay) {
  co_await platform::sleepFor(delay);
  log->push_back("woke");
}

Task<void> backgroundThrows() {
  // An exception thrown on the worker becomes this Task's error.
  co_await platform::onBackground([] { throw std::logic_error("from the worker"); });
}

Task<bool> reportsCancellation() {
  co_return co_await platform::isCancelled();
}

// Builds a completion callback that stores the outcome in `slot`, so a test can check whether and
// how the task finished.
template <class T>
std::function<void(TaskOutcome<T>)> into(std::optional<TaskOutcome<T>>* slot) {
  return [slot](TaskOutcome<T> outcome) { slot->emplace(std::move(outcome)); };
}

// Rethrows the stored error to test its type; any exception other than CancellationError counts as
// false.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

TEST_F(TaskFixture, StartsOnALaterTurnAndAwaitsNestedTasks) {
  std::optional<TaskOutcome<int>> result;
  auto handle = platform::spawn(environment, addOne(1), into(&result));
  // spawn only queues the first step; one runUntilIdle then completes both answer() and addOne(),
  // since neither touches the worker.
  EXPECT_FALSE(result);  // not started synchronously
  executor->runUntilIdle();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, 43);
  EXPECT_TRUE(handle.isFinished());
}

TEST_F(TaskFixture, ExceptionsTravelThroughAwait) {
  std::optional<TaskOutcome<std::string>> caught;
  platform::spawn(environment, catches(), into(&caught));
  std::optional<TaskOutcome<int>> failed;
  platform::spawn(environment, fails(), into(&failed));
  std::optional<TaskOutcome<void>> fromWorker;
  platform::spawn(environment, backgroundThrows(), into(&fromWorker));
  // drain is needed because backgroundThrows crosses to the worker and back.
  drain();
  ASSERT_TRUE(caught && caught->has_value());
  EXPECT_EQ(**caught, "boom");
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_THROW(std::rethrow_exception(failed->error()), std::runtime_error);
  ASSERT_TRUE(fromWorker && !fromWorker->has_value());
  EXPECT_THROW(std::rethrow_exception(fromWorker->error()), std::logic_error);
}

TEST_F(TaskFixture, BackgroundWorkRunsOnTheWorkerAndResumesOnTheMainExecutor) {
  std::vector<std::string> log;
  std::optional<TaskOutcome<int>> result;
  platform::spawn(environment, background(&log), into(&result));
  executor->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
  worker->runAll();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "worker"}));
  EXPECT_FALSE(result);  // the resumption is queued on the main executor
  executor->runUntilIdle();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, 7);
  EXPECT_EQ(log.back(), "after");
}

TEST_F(TaskFixture, CancellationWhileWaitingForBackgroundWorkResumesAtOnce) {
  std::vector<std::string> log;
  std::optional<TaskOutcome<int>> result;
  auto handle = platform::spawn(environment, background(&log), into(&result));
  executor->runUntilIdle();
  // The task is suspended waiting for the worker job, which has not run yet.
  handle.cancel();
  // The suspended task resumes with CancellationError without waiting for the worker job.
  executor->runUntilIdle();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(isCancellation(result->error()));
  // The work itself still runs to its end; its result is dropped.
  worker->runAll();
  executor->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "worker"}));
}

TEST_F(TaskFixture, SleepUsesVirtualTimeAndCancellationEndsItEarly) {
  std::vector<std::string> log;
  std::optional<TaskOutcome<void>> first;
  platform::spawn(environment, sleeper(&log, 250ms), into(&first));
  executor->runUntilIdle();
  // advance moves the virtual clock and fires due timers: nothing at 249ms, and the sleeper wakes
  // at exactly 250ms.
  executor->advance(249ms);
  EXPECT_TRUE(log.empty());
  executor->advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"woke"}));
  ASSERT_TRUE(first && first->has_value());

  std::optional<TaskOutcome<void>> second;
  auto handle = platform::spawn(environment, sleeper(&log, 10s), into(&second));
  executor->runUntilIdle();
  handle.cancel();
  executor->runUntilIdle();
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_TRUE(isCancellation(second->error()));
  EXPECT_EQ(executor->pendingCount(), 0u);  // the timer went with it
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(TaskFixture, CancelledBeforeItStartsThrowsAtTheFirstAwaitAndReportsIt) {
  std::optional<TaskOutcome<bool>> query;
  auto queried = platform::spawn(environment, reportsCancellation(), into(&query));
  // Cancelled before its first turn: isCancelled() returns true instead of throwing, while the
  // sleeper's await throws CancellationError.
  queried.cancel();
  std::vector<std::string> log;
  std::optional<TaskOutcome<void>> slept;
  auto sleeping = platform::spawn(environment, sleeper(&log, 1ms), into(&slept));
  sleeping.cancel();
  executor->runUntilIdle();
  ASSERT_TRUE(query && query->has_value());
  EXPECT_TRUE(**query);
  ASSERT_TRUE(slept && !slept->has_value());
  EXPECT_TRUE(isCancellation(slept->error()));
}

namespace {

// Shared-owned object; the task below reaches it only through a weak_ptr.
struct Owner : std::enable_shared_from_this<Owner> {
  std::vector<std::string>* log;
  explicit Owner(std::vector<std::string>* log) : log(log) {}
};

Task<void> ownerStep(std::weak_ptr<Owner> weakOwner, std::vector<std::string>* log) {
  co_await platform::onBackground([] { return 1; });
  // Only a weak_ptr is held across the suspension, so the owner may be gone on resumption and
  // lock() decides which branch runs.
  auto owner = weakOwner.lock();
  if (!owner) {
    log->push_back("owner gone");
    co_return;
  }
  owner->log->push_back("owner alive");
}

}  // namespace

TEST_F(TaskFixture, OwnerDestroyedWhileItsTaskIsSuspended) {
  std::vector<std::string> log;
  auto owner = std::make_shared<Owner>(&log);
  auto handle = platform::spawn(environment, ownerStep(owner, &log));
  executor->runUntilIdle();
  // The owner's last reference goes while the task still waits on the worker job.
  owner.reset();
  drain();
  EXPECT_EQ(log, (std::vector<std::string>{"owner gone"}));
}

TEST_F(TaskFixture, PendingTaskIsReleasedWithItsExecutor) {
  // Nothing resumes the task any more: dropping every queue frees its frames (ASan checks).
  std::vector<std::string> log;
  platform::spawn(environment, sleeper(&log, 1h));
  executor->runUntilIdle();
  // Dropping the environment, worker and executor releases every reference to the queued timer
  // without resuming the task.
  environment = {};
  worker.reset();
  executor.reset();
  EXPECT_TRUE(log.empty());
}

TEST_F(TaskFixture, UnhandledErrorsAreLoggedButCancellationIsNot) {
  platform::ScopedLogCapture capture;
  // With no callback, the error is logged; the cancelled sleeper's CancellationError produces no
  // log line.
  platform::spawn(environment, fails());
  std::vector<std::string> log;
  platform::spawn(environment, sleeper(&log, 1s)).cancel();
  executor->runUntilIdle();
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"unhandled task error: boom"}));
}

namespace {

Task<int> waitsForCallback(std::optional<platform::Continuation<int>>* resume) {
  int value =
      co_await platform::withContinuation<int>([resume](platform::Continuation<int> continuation) {
        resume->emplace(std::move(continuation));
      });
  co_return value * 2;
}

}  // namespace

TEST_F(TaskFixture, ContinuationResumesOnTheMainThreadOnceOnly) {
  std::optional<platform::Continuation<int>> resume;
  std::optional<TaskOutcome<int>> result;
  platform::spawn(environment, waitsForCallback(&resume), into(&result));
  executor->runUntilIdle();
  ASSERT_TRUE(resume);
  // Calling it on another thread only queues the resumption on the main executor; 21 doubled gives
  // 42.
  std::thread other([&] { (*resume)(21); });
  other.join();
  (*resume)(99);  // ignored
  // Nothing has run yet, because the resumption waits for a main-executor turn.
  EXPECT_FALSE(result);
  executor->runUntilIdle();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, 42);
}

namespace {

// Records which thread destroyed it in a shared slot that outlives the probe itself.
struct DestructionProbe {
  std::shared_ptr<std::optional<std::thread::id>> destroyedOn =
      std::make_shared<std::optional<std::thread::id>>();
  DestructionProbe() = default;
  DestructionProbe(const DestructionProbe&) = delete;
  DestructionProbe& operator=(const DestructionProbe&) = delete;
  ~DestructionProbe() { *destroyedOn = std::this_thread::get_id(); }
};

// The frame holds the probe through its parameter, so destroying the frame destroys the probe.
Task<int> waitsHolding([[maybe_unused]] std::shared_ptr<DestructionProbe> probe,
                       std::optional<platform::Continuation<int>>* resume) {
  int value =
      co_await platform::withContinuation<int>([resume](platform::Continuation<int> continuation) {
        resume->emplace(std::move(continuation));
      });
  co_return value;
}

}  // namespace

// A continuation dropped uncalled on another thread is the last holder of its tree: the frames
// are destroyed on the main thread's next turn, or never once the main executor is gone.
TEST(TaskThreads, FramesLetGoOfOnAnotherThreadAreDestroyedOnlyOnTheMainThread) {
  for (const bool executorGone : {false, true}) {
    SCOPED_TRACE(executorGone ? "executor gone" : "executor running");
    auto executor = std::make_shared<platform::ManualExecutor>();
    auto worker = std::make_shared<platform::ManualWorkerQueue>();
    auto probe = std::make_shared<DestructionProbe>();
    // The slot is copied out before the probe is moved into the task.
    const auto destroyedOn = probe->destroyedOn;
    std::optional<platform::Continuation<int>> resume;
    platform::spawn(platform::TaskEnvironment{executor, worker},
                    waitsHolding(std::move(probe), &resume));
    executor->runUntilIdle();
    ASSERT_TRUE(resume);
    if (executorGone) executor.reset();

    // Resetting the only Continuation here drops the last hold on the task's frames.
    std::thread other([&resume] { resume.reset(); });
    other.join();
    // In both cases the frames were not destroyed on the other thread.
    EXPECT_FALSE(*destroyedOn);
    // With the executor gone the frames are never destroyed, so nothing more can be checked.
    if (executorGone) continue;
    executor->runUntilIdle();
    EXPECT_EQ(*destroyedOn, std::this_thread::get_id());
  }
}

TEST(TaskThreads, RealWorkerPoolHandsResultsBack) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  auto pool = std::make_shared<platform::ThreadPoolQueue>(2);
  platform::TaskEnvironment environment{executor, pool};
  std::vector<std::optional<TaskOutcome<int>>> results(20);
  std::vector<std::vector<std::string>> logs(20);
  for (std::size_t i = 0; i < results.size(); ++i) {
    platform::spawn(environment, background(&logs[i]), into(&results[i]));
  }
  // Wait for the workers by draining until every task reported; no sleeping.
  auto done = [&] {
    for (auto& r : results) {
      if (!r) return false;
    }
    return true;
  };
  while (!done()) executor->runUntilIdle();
  for (auto& r : results) EXPECT_EQ(**r, 7);
}

namespace {

Task<int> stoppable(std::shared_ptr<platform::WorkerQueue> queue, bool* sawStop) {
  // runStoppable passes the work a stop_token that cancelling the task triggers.
  std::function<int(std::stop_token)> work = [sawStop](std::stop_token token) {
    *sawStop = token.stop_requested();
    return 5;
  };
  co_return co_await platform::runStoppable<int>(queue, std::move(work));
}

}  // namespace

TEST_F(TaskFixture, CancellingStoppableWorkRequestsTheStopAndWaitsForTheWork) {
  bool sawStop = false;
  std::optional<TaskOutcome<int>> result;
  auto handle = platform::spawn(environment, stoppable(worker, &sawStop), into(&result));
  executor->runUntilIdle();
  handle.cancel();
  executor->runUntilIdle();
  // Unlike onBackground, cancelling runStoppable work requests a stop but keeps the task waiting
  // for the work to finish.
  EXPECT_FALSE(result);  // still waiting for the work
  worker->runAll();
  executor->runUntilIdle();
  // The work ran after cancel(), so its token already showed the stop request, and its return
  // value 5 is still delivered as a value rather than CancellationError.
  EXPECT_TRUE(sawStop);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, 5);
}
