/*
 * Checks that EarlyStopActor keeps one boolean stop flag per decoding-call UUID, reading false for
 * any UUID never set. Setting the flag again replaces it. remove hands back the last stored flag
 * and then nullopt once the entry is gone. A flag written on one thread is seen by a reader
 * polling on another. The last test only checks that at least one active processor is reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/deriviz-core/ConcurrencyUtilities.h"
#include "engine/deriviz-core/EarlyStopActor.h"

namespace deriviz {
namespace {

// Only the last byte varies, so different small numbers give different UUIDs and each test can
// name separate decoding calls.
platform::Uuid uuid(std::uint8_t last) {
  platform::Uuid::Bytes bytes{};
  bytes[15] = last;
  return platform::Uuid(bytes);
}

TEST(EarlyStopActorTest, FlagsPerDecodingCall) {
  EarlyStopActor actor;
  EXPECT_FALSE(actor.get(uuid(1)));
  actor.set(true, uuid(1));
  EXPECT_TRUE(actor.get(uuid(1)));
  EXPECT_FALSE(actor.get(uuid(2)));
  actor.set(false, uuid(1));
  EXPECT_FALSE(actor.get(uuid(1)));
  actor.set(true, uuid(1));
  // remove answers the flag that was stored, wrapped in an optional. The second remove finds no
  // entry and answers nullopt.
  EXPECT_EQ(actor.remove(uuid(1)), true);
  EXPECT_FALSE(actor.get(uuid(1)));
  EXPECT_EQ(actor.remove(uuid(1)), std::nullopt);
}

// The progress callback's thread sets the flag; the decoding loop sees it at its next read.
TEST(EarlyStopActorTest, AFlagSetOnOneThreadIsSeenOnAnother) {
  EarlyStopActor actor;
  actor.set(false, uuid(7));
  // The main thread spins on get with yield until the other thread's write shows, so the test
  // hangs rather than fails if the write never becomes visible.
  std::thread progress([&] { actor.set(true, uuid(7)); });
  while (!actor.get(uuid(7))) std::this_thread::yield();
  progress.join();
  EXPECT_EQ(actor.remove(uuid(7)), true);
}

TEST(ConcurrencyUtilitiesTest, CountsActiveProcessors) {
  EXPECT_GE(ConcurrencyUtilities::activeProcessorCount(), 1);
}

}  // namespace
}  // namespace deriviz
