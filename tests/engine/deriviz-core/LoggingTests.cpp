/*
 * Exercises the process-wide Logging singleton. It checks level gating for each entry point, the
 * raw level values, and how items are rendered and joined. It also checks routing to the installed
 * callback or else the system log, the time and memory formatting helpers, and changes of level
 * and callback while other threads are logging. The fixture captures callback output under a mutex
 * and restores the silent default afterwards, because every test shares the singleton.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/deriviz-core/Logging.h"
#include "platform/foundation/Logger.h"

namespace deriviz {
namespace {

using Level = Logging::LogLevel;

// Logging::shared() is process-wide: every test leaves it as it found it (silent, no callback).
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mutex guards messages because the callback may run on whichever thread is logging.
    Logging::shared().setLoggingCallback([this](const std::string& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    });
  }
  void TearDown() override {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Level::none);
  }
  // Hands back everything captured so far and empties the buffer in one locked step.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }

  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST_F(LoggingTest, StartsSilent) {
  EXPECT_EQ(Logging::shared().logLevel(), Level::none);
}

struct GateCase {
  Level level;
  std::vector<std::string> emitted;
};

// Lets gtest name each parameter by its level number in test output.
void PrintTo(const GateCase& c, std::ostream* out) {
  *out << "level " << static_cast<int>(c.level);
}

class LoggingGateTest : public LoggingTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(LoggingGateTest, EntryPointsEmitAtOrAboveTheCurrentLevel) {
  // Each entry point emits only when its own level is at or above the set level. With none,
  // nothing is emitted.
  Logging::shared().setLogLevel(GetParam().level);
  Logging::debug("debug");
  Logging::info("info");
  Logging::error("error");
  EXPECT_EQ(taken(), GetParam().emitted);
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggingGateTest,
                         ::testing::Values(GateCase{Level::debug, {"debug", "info", "error"}},
                                           GateCase{Level::info, {"info", "error"}},
                                           GateCase{Level::error, {"error"}},
                                           GateCase{Level::none, {}}));

TEST(LoggingLevelTest, ShouldLogAndRawValues) {
  // Read as (configured level, message level): an error message passes an info setting, an info
  // message does not pass an error setting, and none blocks everything.
  EXPECT_TRUE(Logging::shouldLog(Level::info, Level::error));
  EXPECT_FALSE(Logging::shouldLog(Level::error, Level::info));
  EXPECT_FALSE(Logging::shouldLog(Level::none, Level::error));
  EXPECT_TRUE(Logging::shouldLog(Level::debug, Level::debug));
  // Raw values run from 1 for debug to 4 for none, so 0 and 5 map to no level.
  EXPECT_EQ(Logging::logLevel(1), Level::debug);
  EXPECT_EQ(Logging::logLevel(4), Level::none);
  EXPECT_EQ(Logging::logLevel(0), std::nullopt);
  EXPECT_EQ(Logging::logLevel(5), std::nullopt);
}

// Items are joined with a single space by default. Doubles keep ".0", floats print in short form
// and bools print as words. The third argument does not appear in the callback's text, and an
// empty list gives an empty line.
TEST_F(LoggingTest, ItemsAreRenderedAndJoinedBySeparatorOnly) {
  Logging::shared().setLogLevel(Level::debug);
  Logging::debug({"a", 1, 2.5});
  Logging::debug({"x"}, ", ");
  Logging::debug({"p", "q"}, ", ", "!!");
  Logging::debug({1.0, 0.25, 2.5f, true, false, std::int64_t{-3}});
  Logging::debug({});
  EXPECT_THAT(taken(),
              ::testing::ElementsAre("a 1 2.5", "x", "p, q", "1.0 0.25 2.5 true false -3", ""));
}

TEST_F(LoggingTest, CallbackReplacesTheSystemLogUntilRemoved) {
  // ScopedLogCapture records what reaches the system log while it is in scope.
  platform::ScopedLogCapture capture;
  Logging::shared().setLogLevel(Level::debug);
  Logging::info("to the callback");
  Logging::shared().setLoggingCallback({});
  Logging::error("to the system log");
  EXPECT_THAT(taken(), ::testing::ElementsAre("to the callback"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // Once the callback is removed, the error goes to the system log with this subsystem, category
  // and level.
  EXPECT_EQ(records[0], (platform::LogRecord{"com.deriviz.derivizcore", "Deriviz",
                                             platform::LogLevel::error, "to the system log"}));
}

TEST(LoggingFormatTest, TimeWithPercentage) {
  // The first argument is seconds, shown as milliseconds. Per-run time is total divided by runs,
  // or 0 when runs is 0. The percentage is relative to the third argument, so 1500 of 3000 gives
  // 50%, and a zero total gives inf.
  EXPECT_EQ(Logging::formatTimeWithPercentage(1.5, 3, 3000),
            " 1500.00 ms /      3 runs (  500.00 ms/run) 50.00%");
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.25, 0, 2000),
            "  250.00 ms /      0 runs (    0.00 ms/run) 12.50%");
  EXPECT_EQ(Logging::formatTimeWithPercentage(1, 1, 0),
            " 1000.00 ms /      1 runs ( 1000.00 ms/run)   inf%");
}

TEST(LoggingMemoryTest, WholeMebibytesAndZeroOnFailure) {
  // Bytes are floored to whole MiB: 1,572,863 is just under 1.5 MiB and gives 1, and 1,048,575 is
  // one byte short of 1 MiB and gives 0. A failed reading gives 0.
  EXPECT_EQ(Logging::mebibytes(1'572'863), 1u);
  EXPECT_EQ(Logging::mebibytes(1'048'575), 0u);
  EXPECT_EQ(Logging::mebibytes(std::nullopt), 0u);
  EXPECT_GT(Logging::getMemoryUsage(), 0u);
}

TEST_F(LoggingTest, MemoryLineNamesTheMessageAndTheUsage) {
  Logging::shared().setLogLevel(Level::debug);
  logCurrentMemoryUsage("After loadAudio function");
  auto lines = taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("After loadAudio function - Memory usage: [0-9]+ MB"));
}

// Stages log from their own threads while the host changes the level and the callback.
TEST_F(LoggingTest, LevelAndCallbackMayChangeWhileOtherThreadsLog) {
  // Four threads log errors nonstop while the main thread flips the level between error and none
  // and reinstalls a counting callback 200 times.
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) Logging::error("line");
    });
  }
  for (int i = 0; i < 200; ++i) {
    Logging::shared().setLogLevel(i % 2 ? Level::error : Level::none);
    Logging::shared().setLoggingCallback([&received](const std::string&) { ++received; });
  }
  // The final state is error level with the last counting callback, so the spin below ends once
  // any logger reaches it. The test checks for no crash or hang, not a count.
  Logging::shared().setLogLevel(Level::error);
  while (received.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& thread : loggers) thread.join();
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace deriviz
