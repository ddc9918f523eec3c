#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/ml/Half.h"

using platform::ml::Half;

namespace {

struct Conversion {
  float value;
  std::uint16_t bits;
};

}  // namespace

TEST(Half, ConvertsFromFloatRoundingToNearestEven) {
  const Conversion cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {0.5f, 0x3800},
      {1.5f, 0x3e00},
      {65504.0f, 0x7bff},  // largest finite half
      {65519.0f, 0x7bff},  // just below the rounding edge
      {65520.0f, 0x7c00},  // rounds up to infinity
      {-65520.0f, 0xfc00},
      {1e10f, 0x7c00},
      {-10000.0f, 0xf0e2},                   // the key padding mask value, exact
      {1.0f + 0x1p-11f, 0x3c00},             // tie, even neighbour below
      {1.0f + 3 * 0x1p-11f, 0x3c02},         // tie, even neighbour above
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},  // just above the tie
      {2048.0f + 1.0f, 0x6800},              // tie at spacing 2 rounds to 2048
      {2048.0f + 3.0f, 0x6802},              // tie rounds to 2052
      {0.1f, 0x2e66},
      {0x1p-14f, 0x0400},  // smallest normal
      {0x1p-24f, 0x0001},  // smallest subnormal
      {0x1p-25f, 0x0000},  // tie between 0 and the smallest: even
      {0x1.8p-25f, 0x0001},
      {3 * 0x1p-25f, 0x0002},  // tie between 1 and 2 ulps: even
      {0x1p-26f, 0x0000},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {0x1.ffcp-15f, 0x0400},  // largest subnormal rounds up to normal
  };
  for (const auto& [value, bits] : cases) {
    EXPECT_EQ(Half(value).bits(), bits) << value;
  }
}

TEST(Half, DoublesAreRoundedOnce) {
  struct Case {
    double value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      // Through float the 2^-40 would be lost first, leaving a tie that rounds down.
      {1.0 + 0x1p-11 + 0x1p-40, 0x3c01},
      {1.0 + 0x1p-11, 0x3c00},
      {-(1.0 + 3 * 0x1p-11), 0xbc02},
      {65519.99, 0x7bff},
      {65520.0, 0x7c00},
      {1e300, 0x7c00},
      {0x1p-25 + 0x1p-60, 0x0001},  // just above the tie to the smallest subnormal
      {0x1p-25, 0x0000},
      {0x1p-24, 0x0001},
      {0x1p-14, 0x0400},
      {-10000.0, 0xf0e2},
      {std::numeric_limits<double>::infinity(), 0x7c00},
  };
  for (const auto& [value, bits] : cases) EXPECT_EQ(Half(value).bits(), bits) << value;
  EXPECT_TRUE(Half(std::numeric_limits<double>::quiet_NaN()).isNaN());
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const Half half = Half::fromBits(static_cast<std::uint16_t>(bits));
    if (half.isNaN()) continue;
    ASSERT_EQ(Half(static_cast<double>(half.toFloat())).bits(), bits) << std::hex << bits;
  }
}

TEST(Half, KeepsInfinitiesAndNaN) {
  EXPECT_EQ(Half(std::numeric_limits<float>::infinity()).bits(), 0x7c00);
  EXPECT_EQ(Half(-std::numeric_limits<float>::infinity()).bits(), 0xfc00);
  EXPECT_TRUE(Half::negativeInfinity().isInfinite());
  EXPECT_EQ(Half::negativeInfinity().toFloat(), -std::numeric_limits<float>::infinity());
  const Half nan(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(nan.isNaN());
  EXPECT_TRUE(std::isnan(nan.toFloat()));
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(Half(0.0f) == Half(-0.0f));
}

TEST(Half, EveryHalfSurvivesTheRoundTripThroughFloat) {
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const Half half = Half::fromBits(static_cast<std::uint16_t>(bits));
    if (half.isNaN()) continue;
    ASSERT_EQ(Half(half.toFloat()).bits(), bits) << std::hex << bits;
  }
  EXPECT_EQ(Half::fromBits(0x0001).toFloat(), 0x1p-24f);
  EXPECT_EQ(Half::fromBits(0x3555).toFloat(), 0.333251953125f);
  EXPECT_EQ(Half::greatestFiniteMagnitude().toFloat(), 65504.0f);
}
