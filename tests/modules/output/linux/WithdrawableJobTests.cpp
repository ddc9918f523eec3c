#include "modules/output/linux/WithdrawableJob.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane {
namespace {

using Clock = WithdrawableJob::Clock;

TEST(WithdrawableJob, AJobItsCallerGaveUpOnIsNeverBegun) {
  // Given up before the thread got to it, or while it was still reading.
  WithdrawableJob queued;
  EXPECT_FALSE(queued.await(Clock::now()));
  EXPECT_FALSE(queued.isWanted());
  EXPECT_FALSE(queued.beginEffect());

  WithdrawableJob reading;
  ASSERT_TRUE(reading.isWanted());
  EXPECT_FALSE(reading.await(Clock::now()));
  EXPECT_FALSE(reading.beginEffect());
  reading.finish(true);  // a late answer changes nothing
  EXPECT_FALSE(reading.isWanted());
}

TEST(WithdrawableJob, AJobThatBeganItsEffectIsWaitedForPastTheDeadline) {
  for (const bool succeeded : {true, false}) {
    WithdrawableJob job;
    ASSERT_TRUE(job.beginEffect());
    // The answer comes after the deadline; whenever it comes, the caller gets it.
    std::thread worker([&] { job.finish(succeeded); });
    EXPECT_EQ(job.await(Clock::now()), succeeded);
    worker.join();
  }
}

TEST(WithdrawableJob, AJobFinishedInTimeGivesItsAnswer) {
  for (const bool succeeded : {true, false}) {
    WithdrawableJob job;
    ASSERT_TRUE(job.beginEffect());
    job.finish(succeeded);
    EXPECT_EQ(job.await(Clock::now() + std::chrono::hours(1)), succeeded);
  }
  // A job that ends without an effect (its target did not answer) also answers at once.
  WithdrawableJob job;
  std::thread worker([&] { job.finish(false); });
  EXPECT_FALSE(job.await(Clock::now() + std::chrono::hours(1)));
  worker.join();
}

}  // namespace
}  // namespace quorvane
