/*
 * Checks that secondsSinceReferenceDate counts seconds from a reference epoch 978307200 seconds
 * after WallTime's epoch, for both raw seconds and WallTime, so WallTime{} maps to the negated
 * offset.
 */
#include "platform/foundation/ReferenceDate.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ReferenceDateTests, CountsSecondsFromTheFirstOfJanuary2001) {
  static_assert(secondsSinceReferenceDate(978307200.0 + 12.5) == 12.5);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(WallTime{}), -978307200.0);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(WallTime{std::chrono::seconds{978307200}} +
                                             std::chrono::milliseconds{1500}),
                   1.5);
  EXPECT_GT(currentSecondsSinceReferenceDate(), 0.0);
}

}  // namespace
}  // namespace platform
