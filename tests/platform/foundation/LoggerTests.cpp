/*
 * Tests the logging layer. Logger sends records to the registered sinks, and ScopedLogCapture
 * diverts them into its own list for as long as it lives, nesting like a stack. StderrLogSink
 * writes one formatted line per record at or above its minimum level, and Signposter reports begin
 * and end events for intervals to signpost listeners. The tests check that a capture hides records
 * from sinks added before it and restores them when it ends. They also check that an interval
 * sends its end once at most, even when moved or ended twice, and that counts and interval ids
 * hold up when many threads log at once.
 */
#include "platform/foundation/Logger.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LoggerTests, CaptureReceivesRecordsAndRestoresTheSinksBefore) {
  auto outer = std::make_shared<CapturingLogSink>();
  addLogSink(outer);
  Logger log("com.quorvane.app", "test");
  {
    ScopedLogCapture capture;
    log.notice("first");
    log.debug("second");
    EXPECT_EQ(capture.records(),
              (std::vector<LogRecord>{{"com.quorvane.app", "test", LogLevel::notice, "first"},
                                      {"com.quorvane.app", "test", LogLevel::debug, "second"}}));
    {
      // While `inner` lives it alone receives records, which is why "inner" is absent from the
      // outer capture's message list below.
      ScopedLogCapture inner;
      log.error("inner");
      EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
    }
    log.info("after inner");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second", "after inner"}));
  }
  // The sink was added before the capture yet received none of the four messages: a capture
  // replaces the sinks rather than joining them, and they come back only once it ends.
  EXPECT_TRUE(outer->records().empty());
  log.info("outside");
  removeLogSink(outer);
  log.info("removed");
  // "removed" was logged after removeLogSink, so only "outside" reached this sink.
  EXPECT_EQ(outer->messages(), std::vector<std::string>{"outside"});
}

TEST(LoggerTests, StderrSinkWritesOneLinePerMessageFromItsMinimumUp) {
  StderrLogSink sink(LogLevel::notice);
  ::testing::internal::CaptureStderr();
  // info ranks below the sink's notice minimum, so nothing is written; each kept record becomes
  // "subsystem [category] level: message" plus a newline.
  sink.write({"com.quorvane.app", "defaults", LogLevel::info, "dropped"});
  sink.write({"com.quorvane.app", "defaults", LogLevel::notice, "kept"});
  sink.write({"sub", "cat", LogLevel::fault, "broken"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "com.quorvane.app [defaults] notice: kept\nsub [cat] fault: broken\n");
}

TEST(LoggerTests, SignpostsAreSilentWithoutListener) {
  Signposter signposter("com.quorvane.app", "engine");
  auto interval = signposter.beginInterval("load");
  auto listener = std::make_shared<CapturingSignpostListener>();
  addSignpostListener(listener);
  // The interval was begun with no listener, so it holds nothing to end, and the listener added
  // since then gets no end event.
  interval.end();  // begun while nobody listened: nothing to end
  removeSignpostListener(listener);
  // With the listener removed again, neither the begin nor the end of this interval reaches it.
  signposter.beginInterval("unheard").end();
  EXPECT_TRUE(listener->events().empty());
}

TEST(LoggerTests, SignpostIntervalsPairBeginAndEndOnce) {
  auto listener = std::make_shared<CapturingSignpostListener>();
  addSignpostListener(listener);
  Signposter signposter("com.quorvane.app", "engine");
  {
    auto first = signposter.beginInterval("load");
    auto second = signposter.beginInterval("decode");
    // The move hands the pending end to `moved` and leaves `first` empty.
    SignpostInterval moved = std::move(first);
    first.end();  // moved from: ends nothing
    second.end();
    // Ending an interval a second time sends nothing, so "decode" gets one end event.
    second.end();
  }  // `moved` ends here
  removeSignpostListener(listener);

  auto events = listener->events();
  // The order is begin load, begin decode, end decode, then end load from `moved`'s destructor;
  // each end carries the interval id of its begin.
  ASSERT_EQ(events.size(), 4u);
  using Kind = SignpostEvent::Kind;
  EXPECT_EQ(events[0].name, "load");
  EXPECT_EQ(events[0].kind, Kind::begin);
  EXPECT_EQ(events[1].name, "decode");
  EXPECT_EQ(events[2], (SignpostEvent{"com.quorvane.app", "engine", "decode", Kind::end,
                                      events[1].intervalId}));
  EXPECT_EQ(events[3],
            (SignpostEvent{"com.quorvane.app", "engine", "load", Kind::end, events[0].intervalId}));
  EXPECT_NE(events[0].intervalId, 0u);
  EXPECT_NE(events[0].intervalId, events[1].intervalId);
}

TEST(LoggerTests, LogsAndSignpostsFromManyThreads) {
  ScopedLogCapture capture;
  auto listener = std::make_shared<CapturingSignpostListener>();
  addSignpostListener(listener);
  {
    std::vector<std::jthread> threads;
    // Four threads of 50 iterations each give 200 records and 200 intervals, each ended by its
    // destructor at the end of the loop body, so 400 events.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        Logger log("com.quorvane.app", "threads");
        Signposter signposter("com.quorvane.app", "threads");
        for (int i = 0; i < 50; ++i) {
          auto interval = signposter.beginInterval("work");
          log.info("line");
        }
      });
    }
  }
  // The jthreads joined when the inner scope closed, so every thread has finished before the
  // listener is removed and the counts are read.
  removeSignpostListener(listener);
  EXPECT_EQ(capture.records().size(), 200u);
  auto events = listener->events();
  ASSERT_EQ(events.size(), 400u);
  std::set<std::uint64_t> ids;
  for (const auto& event : events) {
    if (event.kind == SignpostEvent::Kind::begin) ids.insert(event.intervalId);
  }
  // 200 distinct begin ids means no two intervals, on any thread, shared an id.
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace platform
