/*
 * Checks the MultiArray helpers in MLMultiArrayExtensions. makeMultiArray fills a new array only
 * when the initial value's type is the element type, and it backs float16 arrays with padded pixel
 * buffers. Pixel-buffer creation failure gets its own error, and integer lists become int32
 * arrays. linearOffset pairs indexes with strides, while fillLastDimension and fill write through
 * the strides and throw before writing on any bad index or wrong value type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/deriviz-core/MLMultiArrayCreationError.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

using deriviz::IndexRange;
using deriviz::MLMultiArrayCreationError;
using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::PixelBuffer;

namespace {

// doubleValues reads elements in logical order, so padding between rows never shows up in the
// results.
std::vector<double> valuesOf(const MultiArray& array) {
  return array.doubleValues();
}

}  // namespace

TEST(MLMultiArrayExtensions, FillsWithTheInitialValueOnlyWhenItsTypeIsTheElementType) {
  struct Case {
    const char* name;
    MultiArray array;
    double expected;
  };
  // The value must be exactly the element's type. A double into float16 or float32, an int64 into
  // int32, or text leaves every element at zero.
  const Case cases[] = {
      {"half into float16", deriviz::makeMultiArray({1, 4}, DataType::float16, Half(1.5f)), 1.5},
      {"double into float16", deriviz::makeMultiArray({1, 4}, DataType::float16, 2.0), 0},
      {"float into float32", deriviz::makeMultiArray({1, 4}, DataType::float32, 2.5f), 2.5},
      {"double into float32", deriviz::makeMultiArray({1, 4}, DataType::float32, 2.5), 0},
      {"double into float64", deriviz::makeMultiArray({1, 4}, DataType::float64, -3.0), -3},
      {"int32 into int32", deriviz::makeMultiArray({1, 4}, DataType::int32, std::int32_t{7}), 7},
      {"int64 into int32", deriviz::makeMultiArray({1, 4}, DataType::int32, std::int64_t{7}), 0},
      {"int8 into int8", deriviz::makeMultiArray({1, 4}, DataType::int8, std::int8_t{-5}), -5},
      {"text into float32", deriviz::makeMultiArray({1, 4}, DataType::float32, "1"), 0},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(valuesOf(testCase.array), std::vector<double>(4, testCase.expected)) << testCase.name;
  }
}

TEST(MLMultiArrayExtensions, HalfArraysLieOverPixelBuffersAndFillEveryElementOfPaddedRows) {
  // The pixel buffer's width is the last dimension, 5, and its height is the product of the
  // others, 2×3=6. Even though the row stride exceeds 5, all 30 logical elements get the fill.
  const MultiArray array = deriviz::makeMultiArray({2, 3, 5}, DataType::float16, Half(-10000.0f));
  ASSERT_NE(array.pixelBuffer(), nullptr);
  EXPECT_EQ(array.pixelBuffer()->width(), 5u);
  EXPECT_EQ(array.pixelBuffer()->height(), 6u);
  EXPECT_GT(array.strides()[1], 5);  // rows are padded
  EXPECT_EQ(valuesOf(array), std::vector<double>(30, -10000.0));

  // Only float16 arrays are backed by a pixel buffer.
  const MultiArray plain = deriviz::makeMultiArray({2, 3}, DataType::int32, std::int32_t{1});
  EXPECT_EQ(plain.pixelBuffer(), nullptr);
}

TEST(MLMultiArrayExtensions, PixelBuffersTakeTheLastDimensionAsWidth) {
  const auto buffer = deriviz::pixelBuffer({2, 3, 5});
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->width(), 5u);
  EXPECT_EQ(buffer->height(), 6u);
  EXPECT_EQ(buffer->format(), PixelBuffer::Format::oneComponent16Half);
  EXPECT_TRUE(buffer->isSurfaceBacked());
  // A one-dimensional shape gives height 1. An empty shape or any zero dimension gives no buffer.
  const auto single = deriviz::pixelBuffer({7});
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->width(), 7u);
  EXPECT_EQ(single->height(), 1u);
  EXPECT_EQ(deriviz::pixelBuffer({}), nullptr);
  EXPECT_EQ(deriviz::pixelBuffer({3, 0}), nullptr);
}

TEST(MLMultiArrayExtensions, AHalfArrayWithoutAPixelBufferFailsWithItsOwnError) {
  const auto creationError = [](auto create) -> std::optional<MLMultiArrayCreationError> {
    try {
      create();
    } catch (const MLMultiArrayCreationError& error) {
      return error;
    }
    return std::nullopt;
  };
  // An empty float16 shape cannot form a pixel buffer, so it throws the creation error rather than
  // a ModelError.
  const auto empty = creationError([] { deriviz::makeMultiArray({}, DataType::float16, Half()); });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, MLMultiArrayCreationError::pixelBufferFailed());
  EXPECT_EQ(empty->errorDescription(),
            "Failed to create IOSurface-backed pixel buffer for MLMultiArray");

  // While this guard is in scope, pixel-buffer creation fails, so only the float16 request throws.
  PixelBuffer::ScopedCreationFailure failure;
  EXPECT_TRUE(creationError([] { deriviz::makeMultiArray({1, 4}, DataType::float16); }));
  // Other data types do not use pixel buffers; their own creation errors pass unchanged.
  EXPECT_NO_THROW(deriviz::makeMultiArray({1, 4}, DataType::float32));
  // A negative dimension is refused by MultiArray itself with its own ModelError.
  EXPECT_THROW(deriviz::makeMultiArray({-1}, DataType::float32), ModelError);
}

TEST(MLMultiArrayExtensions, IntegerArraysFromLists) {
  // The second argument is the rank, padded with leading ones, so 3 gives shape {1, 1, 3}. The
  // default gives {1}, and rank 0 throws.
  const MultiArray three = deriviz::multiArrayFrom({5, 6, 7}, 3);
  EXPECT_EQ(three.shape(), (std::vector<std::int64_t>{1, 1, 3}));
  EXPECT_EQ(three.dataType(), DataType::int32);
  EXPECT_EQ(valuesOf(three), (std::vector<double>{5, 6, 7}));
  const MultiArray one = deriviz::multiArrayFrom({9});
  EXPECT_EQ(one.shape(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(valuesOf(one), (std::vector<double>{9}));
  EXPECT_THROW(deriviz::multiArrayFrom({1}, 0), ModelError);
  // 2^40 does not fit in int32, so it is refused rather than truncated.
  EXPECT_THROW(deriviz::multiArrayFrom({std::int64_t{1} << 40}), ModelError);
}

TEST(MLMultiArrayExtensions, LinearOffsetsPairIndexesWithStrides) {
  const MultiArray array({3, 4, 5}, DataType::float32);
  struct Case {
    std::vector<std::int64_t> index;
    std::optional<std::vector<std::int64_t>> strides;
    std::int64_t offset;
  };
  // Indexes and strides pair from the front and stop at the shorter list: {1, 2, 3} with {4, 1}
  // gives 4+2=6. Without strides, the array's own {20, 5, 1} give 20+10+3=33.
  const Case cases[] = {
      {{0, 0, 5}, std::vector<std::int64_t>{40, 8, 1}, 5},
      {{2}, std::vector<std::int64_t>{10, 1}, 20},
      {{1, 2, 3}, std::vector<std::int64_t>{4, 1}, 6},
      {{1, 2, 3}, std::nullopt, 20 + 10 + 3},  // the array's own strides
  };
  for (const auto& [index, strides, offset] : cases) {
    EXPECT_EQ(deriviz::linearOffset(array, index, strides), offset);
  }
  // 2^62 times 8 overflows int64, and that is reported as a ModelError.
  EXPECT_THROW(deriviz::linearOffset(array, {std::int64_t{1} << 62}, std::vector<std::int64_t>{8}),
               ModelError);
}

TEST(MLMultiArrayExtensions, FillLastDimensionWritesExactlyTheRange) {
  struct Case {
    IndexRange range;
    std::vector<double> expected;
  };
  // The range is half-open, so {2, 5} writes indices 2, 3 and 4, and {3, 3} writes nothing.
  const Case cases[] = {
      {{2, 5}, {0, 0, 1, 1, 1, 0, 0, 0}},
      {{3, 3}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 8}, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& [range, expected] : cases) {
    MultiArray logits = deriviz::makeMultiArray({1, 1, 8}, DataType::float16, Half(0.0f));
    deriviz::fillLastDimension(logits, range, Half(1.0f));
    EXPECT_EQ(valuesOf(logits), expected);
  }

  MultiArray logits = deriviz::makeMultiArray({1, 1, 8}, DataType::float16, Half(0.0f));
  // An upper bound past the end or a negative lower bound throws, and the array stays all zero
  // afterwards.
  EXPECT_THROW(deriviz::fillLastDimension(logits, {6, 9}, Half(1.0f)), ModelError);
  EXPECT_THROW(deriviz::fillLastDimension(logits, {-1, 2}, Half(1.0f)), ModelError);
  EXPECT_EQ(valuesOf(logits), std::vector<double>(8, 0));
}

TEST(MLMultiArrayExtensionsDeathTest, FillLastDimensionNeedsTheLogitsShape) {
  // Any shape other than [1, 1, n], here [1, 2, 8], ends the process with this message instead of
  // throwing.
  MultiArray array = deriviz::makeMultiArray({1, 2, 8}, DataType::float16, Half(0.0f));
  EXPECT_DEATH(deriviz::fillLastDimension(array, {0, 1}, Half(1.0f)),
               "Must have \\[1, 1, n\\] shape");
}

TEST(MLMultiArrayExtensions, FillWritesAtEveryIndexListThroughTheStrides) {
  MultiArray logits = deriviz::makeMultiArray({1, 1, 10}, DataType::float16, Half(0.0f));
  deriviz::fill(logits, {{0, 0, 3}, {0, 0, 7}}, Half::negativeInfinity());
  const auto values = valuesOf(logits);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(std::isinf(values[i]), i == 3 || i == 7) << i;
  }

  // Element 43 of the logical [2, 40] array is row 1, column 3. In storage it sits at
  // strides[0]+3, beyond 43 once rows are padded.
  MultiArray padded = deriviz::makeMultiArray({2, 40}, DataType::float16, Half(0.0f));
  deriviz::fill(padded, {{1, 3}}, Half(2.0f));
  EXPECT_EQ(padded.doubleValue(43), 2.0);
  EXPECT_EQ(padded.storage<Half>()[static_cast<std::size_t>(padded.strides()[0] + 3)].toFloat(),
            2.0f);

  // A bad index writes nothing at all, not even the good ones before it.
  EXPECT_THROW(deriviz::fill(logits, {{0, 0, 1}, {0, 0, 10}}, Half(5.0f)), ModelError);
  EXPECT_EQ(logits.doubleValue(1), 0.0);
  // A float value does not match the float16 elements and is refused.
  EXPECT_THROW(deriviz::fill(logits, {{0, 0, 1}}, 5.0f), ModelError);
}
