/*
 * Checks MultiArray's layout and element access. Dense arrays get row-major strides, while arrays
 * made over a half-precision PixelBuffer take their row stride from the buffer's padded rows.
 * Linear indexes, such as those given to doubleValue, run over the shape and not over the storage.
 * Plain copies share storage, while clone makes a dense private copy. Bad indexes, element types,
 * value ranges and shapes throw ModelError. The last tests cover PixelBuffer creation, Tensor
 * conversion, and the single rounding of a double into a half.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/Tensor.h"

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::PixelBuffer;

namespace {

// Makes a float16 array whose last extent is the buffer's width and whose other extents multiply
// into its height. For example, {2, 3, 5} lies on a 5 × 6 buffer, with one buffer row for each
// innermost row.
MultiArray halfArrayOverBuffer(std::vector<std::int64_t> shape) {
  std::size_t height = 1;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) height *= static_cast<std::size_t>(shape[i]);
  auto buffer = PixelBuffer::create(static_cast<std::size_t>(shape.back()), height,
                                    PixelBuffer::Format::oneComponent16Half);
  EXPECT_TRUE(buffer.has_value());
  return MultiArray(*buffer, std::move(shape));
}

}  // namespace

TEST(MultiArray, DenseArraysHaveRowMajorStrides) {
  const MultiArray array({2, 3, 5}, DataType::float32);
  // Each stride is the product of the extents after it: 3 × 5 = 15, then 5, then 1.
  EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{15, 5, 1}));
  EXPECT_EQ(array.count(), 30);
  EXPECT_EQ(array.storageCount(), 30);
  // The offset is the dot product of index and strides: 1 × 15 + 2 × 5 + 3 × 1 = 28.
  EXPECT_EQ(array.offsetOf({1, 2, 3}), 28);
  EXPECT_EQ(array.doubleValue(29), 0.0);  // zeroed
}

TEST(MultiArray, ArraysOverPixelBuffersHavePaddedRowStrides) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    std::int64_t storageCount;
  };
  // Buffer rows here come out padded to 64 bytes, which is 32 halves. So {2, 3, 5} gets a row
  // stride of 32, then 3 × 32 = 96, and its storage is all 6 buffer rows: 6 × 32 = 192 elements.
  const Case cases[] = {
      {{2, 3, 5}, {96, 32, 1}, 192},  // 10-byte rows padded to 64 bytes
      {{7}, {1}, 32},                 // one row
      {{1, 1, 40}, {64, 64, 1}, 64},  // 80 bytes padded to 128
      {{4, 32}, {32, 1}, 128},        // exactly one alignment: no padding
  };
  for (const auto& [shape, strides, storageCount] : cases) {
    const MultiArray array = halfArrayOverBuffer(shape);
    EXPECT_EQ(array.dataType(), DataType::float16);
    EXPECT_EQ(array.strides(), strides) << array.shapeDescription();
    EXPECT_EQ(array.storageCount(), storageCount) << array.shapeDescription();
    ASSERT_NE(array.pixelBuffer(), nullptr);
  }
}

TEST(MultiArray, FillWritesEveryElementOfTheShapeAndNoPadding) {
  MultiArray array = halfArrayOverBuffer({2, 3, 5});
  array.fill(Half(1.5f));
  // doubleValue's index runs over the 30 shaped elements only and steps over each row's padding.
  for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.doubleValue(i), 1.5) << i;
  const auto storage = array.storage<Half>();
  std::int64_t written = 0;
  // Half(1.5) has nonzero bits and the fresh buffer's padding is all zero. Counting nonzero
  // patterns therefore counts exactly the elements fill wrote.
  for (const Half element : storage) written += element.bits() != 0 ? 1 : 0;
  EXPECT_EQ(written, 30);
  EXPECT_EQ(storage[5].bits(), 0);         // padding after the first row
  EXPECT_EQ(storage[32].toFloat(), 1.5f);  // start of the second row
}

TEST(MultiArray, CopiesShareStorageAndClonesDoNot) {
  MultiArray array({1, 4}, DataType::int32);
  // A plain copy shares the element storage, so the write through copy shows up in array.
  MultiArray copy = array;
  copy.setValue<std::int32_t>({0, 2}, 7);
  EXPECT_EQ(array.value<std::int32_t>({0, 2}), 7);
  EXPECT_TRUE(array.sharesStorageWith(copy));

  MultiArray clone = array.clone();
  clone.setValue<std::int32_t>({0, 2}, 9);
  EXPECT_EQ(array.value<std::int32_t>({0, 2}), 7);
  EXPECT_FALSE(array.sharesStorageWith(clone));

  const MultiArray padded = halfArrayOverBuffer({2, 3});
  // Cloning an array over a padded buffer gives dense strides and no pixel buffer, because the
  // clone owns ordinary memory.
  const MultiArray dense = padded.clone();
  EXPECT_EQ(dense.strides(), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(dense.pixelBuffer(), nullptr);
}

TEST(MultiArray, ArraysOutliveTheirPixelBufferHandle) {
  // The handle returned by create goes out of scope when the lambda returns. The array alone must
  // keep the buffer's storage alive for the write and read that follow.
  MultiArray array = [] {
    auto buffer = PixelBuffer::create(3, 2, PixelBuffer::Format::oneComponent16Half);
    return MultiArray(*buffer, {2, 3});
  }();
  array.setValue({1, 2}, Half(-2.0f));
  // Linear index 5 of shape {2, 3} is the element {1, 2}, since 1 × 3 + 2 = 5.
  EXPECT_EQ(array.doubleValue(5), -2.0);
}

TEST(MultiArray, RefusesBadIndexesTypesAndShapes) {
  MultiArray array({1, 1, 8}, DataType::float16);
  // Each index entry must lie in 0 to extent − 1, and the index needs exactly one entry per
  // dimension.
  EXPECT_THROW(array.offsetOf({0, 0, 8}), ModelError);
  EXPECT_THROW(array.offsetOf({0, 0, -1}), ModelError);
  EXPECT_THROW(array.offsetOf({0, 7}), ModelError);
  EXPECT_THROW(array.doubleValue(8), ModelError);
  // storage<T> and fill need T to match the data type, so float and double are both refused for a
  // float16 array.
  EXPECT_THROW((void)array.storage<float>(), ModelError);
  EXPECT_THROW(array.fill(1.0), ModelError);

  MultiArray integers({2}, DataType::int8);
  // A value outside int8's range throws rather than wrapping or clamping. −128, the lowest value,
  // is accepted.
  EXPECT_THROW(integers.setDoubleValue(0, 128.0), ModelError);
  integers.setDoubleValue(1, -128.0);
  EXPECT_EQ(integers.doubleValue(1), -128.0);

  // A negative extent, a rank of zero and a shape too large to hold are each refused at
  // construction.
  EXPECT_THROW(MultiArray({2, -1}, DataType::float32), ModelError);
  EXPECT_THROW(MultiArray({}, DataType::float32), ModelError);
  EXPECT_THROW(MultiArray({1 << 20, 1 << 20, 1 << 20}, DataType::float32), ModelError);
  // An empty dimension does not make the others' strides free of overflow.
  EXPECT_THROW(MultiArray({0, std::int64_t{1} << 62, std::int64_t{1} << 62}, DataType::float32),
               ModelError);
  // A zero extent gives a count of 0, and such a shape is allowed as long as its strides stay in
  // range.
  EXPECT_EQ(MultiArray({3, 0, 4}, DataType::float32).count(), 0);

  auto buffer = PixelBuffer::create(4, 2, PixelBuffer::Format::oneComponent16Half);
  // The shape must fit the buffer. {3, 4} needs 3 rows of a 2-row buffer, and {2, 5} needs rows of
  // 5 where the buffer is 4 wide.
  EXPECT_THROW(MultiArray(*buffer, {3, 4}), ModelError);
  EXPECT_THROW(MultiArray(*buffer, {2, 5}), ModelError);
}

TEST(PixelBuffer, CreationFailsForEmptySizesAndWhenATestAsks) {
  // A zero width or height is reported as invalidSize in the returned result, not thrown.
  EXPECT_EQ(PixelBuffer::create(0, 1, PixelBuffer::Format::oneComponent16Half).error(),
            PixelBuffer::Status::invalidSize);
  EXPECT_EQ(PixelBuffer::create(1, 0, PixelBuffer::Format::oneComponent16Half).error(),
            PixelBuffer::Status::invalidSize);
  {
    // While this object lives, create reports allocationFailed. The creation after the block
    // succeeds again.
    PixelBuffer::ScopedCreationFailure failure;
    EXPECT_EQ(PixelBuffer::create(4, 4, PixelBuffer::Format::oneComponent16Half).error(),
              PixelBuffer::Status::allocationFailed);
  }
  const auto buffer = PixelBuffer::create(5, 6, PixelBuffer::Format::oneComponent16Half);
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ((*buffer)->width(), 5u);
  EXPECT_EQ((*buffer)->height(), 6u);
  // 5 halves are 10 bytes, padded to a 64-byte row.
  EXPECT_EQ((*buffer)->bytesPerRow(), 64u);
  EXPECT_TRUE((*buffer)->isSurfaceBacked());
}

TEST(Tensor, MaterializesAsAnyElementTypeAndIntoMultiArrays) {
  const platform::ml::Tensor tensor({1, 3}, std::vector<Half>{Half(0.5f), Half(-2.0f), Half(3.0f)});
  EXPECT_EQ(tensor.scalarType(), DataType::float16);
  // shapedArray converts each element to the requested type; toward int32, 0.5 becomes 0.
  EXPECT_EQ(tensor.shapedArray<float>().scalars, (std::vector<float>{0.5f, -2.0f, 3.0f}));
  EXPECT_EQ(tensor.shapedArray<std::int32_t>().scalars, (std::vector<std::int32_t>{0, -2, 3}));

  const MultiArray array(tensor.shapedArray<Half>());
  EXPECT_EQ(array.dataType(), DataType::float16);
  EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(array.doubleValues(), (std::vector<double>{0.5, -2.0, 3.0}));

  // Shape {2, 2} needs four elements, but only three values are given, so construction is refused.
  EXPECT_THROW(platform::ml::Tensor({2, 2}, std::vector<float>{1, 2, 3}), ModelError);
  // A shape whose element count overflows must not pass for an empty one.
  EXPECT_THROW(
      platform::ml::Tensor({std::int64_t{1} << 32, std::int64_t{1} << 32}, std::vector<float>{}),
      ModelError);
  // A zero extent makes the count 0 even next to a huge extent, and that shape is accepted.
  EXPECT_EQ(platform::ml::Tensor({0, std::int64_t{1} << 62}, std::vector<float>{}).scalarCount(),
            0u);
  const platform::ml::Tensor huge({1}, std::vector<float>{1e20f});
  // Values beyond int32's range saturate at INT32_MAX.
  EXPECT_EQ(huge.shapedArray<std::int32_t>().scalars.front(), INT32_MAX);
}

TEST(MultiArray, DoublesWrittenIntoHalfArraysAreRoundedOnce) {
  // Through float the 2^-40 would vanish first and leave a tie that rounds down to 1.
  const double value = 1.0 + 0x1p-11 + 0x1p-40;
  MultiArray dense({1}, DataType::float16);
  dense.setDoubleValue(0, value);
  // A half keeps 10 fraction bits, so near 1 its step is 2^-10. 2^-11 is half a step, and the
  // extra 2^-40 tips a single rounding from the double up to 1 + 2^-10.
  EXPECT_EQ(dense.doubleValue(0), 1.0 + 0x1p-10);
  MultiArray overBuffer = halfArrayOverBuffer({1, 2});
  overBuffer.setDoubleValue(1, value);
  EXPECT_EQ(overBuffer.doubleValue(1), 1.0 + 0x1p-10);
  const platform::ml::Tensor tensor({1}, std::vector<double>{value});
  // 0x3c01 is one step above 0x3c00, half's 1.0, so Tensor's conversion also reaches 1 + 2^-10.
  EXPECT_EQ(tensor.shapedArray<Half>().scalars.front().bits(), 0x3c01);
}
