/*
 * Checks the engine logging helpers: timestamps formatted to two decimals, and signposts that keep
 * their own interval identifiers and use per-component categories. Each signpost test registers a
 * capturing listener for its duration.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/dazivizi/utilities/Logging.h"
#include "platform/foundation/Logger.h"

namespace dazivizi {
namespace {

TEST(EngineLoggingTest, FormatTimestampRoundsTheWidenedFloat) {
  // The float is widened to double before rounding, so 1.005f, stored just below 1.005, prints
  // 1.00, while 12.345f, stored just above, prints 12.35.
  EXPECT_EQ(Logging::formatTimestamp(1.005f), "1.00");
  EXPECT_EQ(Logging::formatTimestamp(12.345f), "12.35");
  EXPECT_EQ(Logging::formatTimestamp(2.5f), "2.50");
}

TEST(EngineLoggingTest, OverlappingIntervalsKeepTheirOwnIdentifiers) {
  auto listener = std::make_shared<platform::CapturingSignpostListener>();
  // Listeners are global, so removing this one before inspecting keeps later signposts out of its
  // captured events.
  platform::addSignpostListener(listener);
  const auto& signposter = Logging::TranscribeTask::signposter();
  auto first = Logging::beginSignpost("Decode", signposter);
  // Two open intervals with the same name get distinct ids, so each end pairs with its own begin,
  // even when they end in begin order.
  auto second = Logging::beginSignpost("Decode", signposter);
  Logging::endSignpost("Decode", first, signposter);
  Logging::endSignpost("Decode", second, signposter);
  platform::removeSignpostListener(listener);

  auto events = listener->events();
  ASSERT_EQ(events.size(), 4u);
  using Kind = platform::SignpostEvent::Kind;
  EXPECT_EQ(events[0].kind, Kind::begin);
  EXPECT_EQ(events[0].subsystem, "com.deriviz.dazivizi");
  EXPECT_EQ(events[0].category, "TranscribeTask");
  EXPECT_EQ(events[0].name, "Decode");
  EXPECT_NE(events[0].intervalId, events[1].intervalId);
  EXPECT_EQ(events[2].kind, Kind::end);
  EXPECT_EQ(events[2].intervalId, events[0].intervalId);
  EXPECT_EQ(events[3].intervalId, events[1].intervalId);
}

TEST(EngineLoggingTest, ComponentSignpostersUseTheirCategories) {
  auto listener = std::make_shared<platform::CapturingSignpostListener>();
  platform::addSignpostListener(listener);
  {
    auto mel =
        Logging::beginSignpost("ExtractAudioFeatures", Logging::FeatureExtractor::signposter());
    auto encode = Logging::beginSignpost("EncodeAudio", Logging::AudioEncoding::signposter());
  }
  platform::removeSignpostListener(listener);
  auto events = listener->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].category, "FeatureExtractor");
  EXPECT_EQ(events[1].category, "AudioEncoding");
}

}  // namespace
}  // namespace dazivizi
