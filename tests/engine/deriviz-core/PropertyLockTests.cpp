/*
 * Tests UnfairLock and PropertyLock<T>, which guards one value with a lock. A throwing body must
 * release the lock. The wrapper encodes and decodes as its bare JSON value, and copies are
 * independent. modify holds the lock across a whole read-change-write, so concurrent increments
 * are not lost. Concurrent sets never let a reader see a partly written value.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/deriviz-core/PropertyLock.h"
#include "engine/deriviz-core/UnfairLock.h"

namespace deriviz {
namespace {

TEST(UnfairLockTest, AFailingBodyLeavesTheLockFree) {
  UnfairLock lock;
  // The lock must be released when the body throws; otherwise the second withLock would wait on a
  // lock that is never freed.
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(lock.withLock([] { return 7; }), 7);
}

TEST(PropertyLockTest, CodesAsTheBareValue) {
  PropertyLock<std::string> text("abc");
  EXPECT_EQ(text.encode().dump(), Json("abc").dump());
  auto decoded = PropertyLock<std::string>::decode(Json::parse("\"abc\""), "text");
  EXPECT_EQ(decoded.get(), "abc");
  // A JSON number where a string is expected raises DecodingError.
  EXPECT_THROW(PropertyLock<std::string>::decode(Json::parse("1"), "text"), DecodingError);
}

TEST(PropertyLockTest, ACopyHoldsItsOwnValue) {
  PropertyLock<std::string> original("a");
  PropertyLock<std::string> copy = original;
  copy.set("b");
  EXPECT_EQ(original.get(), "a");
  EXPECT_EQ(copy.get(), "b");
}

// The in-place change holds the lock for the whole read-change-write: no increment is lost.
TEST(PropertyLockTest, ConcurrentInPlaceChangesAreNotLost) {
  PropertyLock<std::vector<int>> values(std::vector<int>{});
  PropertyLock<long> counter(0);
  constexpr int kThreads = 4;
  constexpr int kChanges = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        counter.modify([](long& value) { ++value; });
        values.modify([t](std::vector<int>& list) { list.push_back(t); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads times 2000 changes gives 8000, both in the counter and in the list's length; an
  // unlocked read-then-write could lose some.
  EXPECT_EQ(counter.get(), kThreads * kChanges);
  EXPECT_EQ(values.read([](const std::vector<int>& list) { return list.size(); }),
            static_cast<std::size_t>(kThreads * kChanges));
}

TEST(PropertyLockTest, ConcurrentWritesLeaveOneWholeValue) {
  PropertyLock<std::string> text("");
  // Long 4096-byte values make a mixed string visible if set and get did not exclude each other.
  std::string first(4096, 'a');
  std::string second(4096, 'b');
  std::thread writerA([&] {
    for (int i = 0; i < 500; ++i) text.set(first);
  });
  std::thread writerB([&] {
    for (int i = 0; i < 500; ++i) text.set(second);
  });
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) {
      auto value = text.get();
      // The empty initial value appears if the reader runs before either writer.
      EXPECT_TRUE(value.empty() || value == first || value == second);
    }
  });
  writerA.join();
  writerB.join();
  reader.join();
  auto last = text.get();
  EXPECT_TRUE(last == first || last == second);
}

}  // namespace
}  // namespace deriviz
