/*
 * Tests the tensor conversion helpers. asFloatArray, asIntArray and asMLMultiArray read a Tensor
 * of half, 32-bit integer or float scalars into plain vectors, or into a multi-array that keeps
 * the source data type and shape. The future-returning toFloatArray and toIntArray give the same
 * results as the blocking forms. Float64 or int8 tensors end the process with a message naming the
 * type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/deriviz-core/MLTensorExtensions.h"

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::Tensor;

TEST(MLTensorExtensions, ConvertsEachSupportedScalarType) {
  const Tensor half({2}, std::vector<Half>{Half(0.5f), Half(-2.0f)});
  EXPECT_EQ(deriviz::asFloatArray(half), (std::vector<float>{0.5f, -2.0f}));
  const auto halfArray = deriviz::asMLMultiArray(half);
  EXPECT_EQ(halfArray.dataType(), DataType::float16);
  EXPECT_EQ(halfArray.shape(), (std::vector<std::int64_t>{2}));

  const Tensor integer({1}, std::vector<std::int32_t>{7});
  EXPECT_EQ(deriviz::asIntArray(integer), (std::vector<std::int64_t>{7}));
  // The readers cross types: integers read as floats here, and floats read as integers further
  // down.
  EXPECT_EQ(deriviz::asFloatArray(integer), (std::vector<float>{7.0f}));
  EXPECT_EQ(deriviz::asMLMultiArray(integer).dataType(), DataType::int32);

  const Tensor floats({1, 3}, std::vector<float>{1.0f, 2.0f, 3.0f});
  const auto floatArray = deriviz::asMLMultiArray(floats);
  EXPECT_EQ(floatArray.dataType(), DataType::float32);
  EXPECT_EQ(floatArray.shape(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(floatArray.doubleValues(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(deriviz::asFloatArray(floats), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(MLTensorExtensions, BlockingFormsAnswerWhatTheAsynchronousFormsAnswer) {
  const Tensor tensor({2, 2}, std::vector<float>{4, 3, 2, 1});
  auto pending = deriviz::toFloatArray(tensor);
  EXPECT_EQ(pending.get(), deriviz::asFloatArray(tensor));
  EXPECT_EQ(deriviz::toIntArray(tensor).get(), deriviz::asIntArray(tensor));
  EXPECT_EQ(deriviz::asIntArray(tensor), (std::vector<std::int64_t>{4, 3, 2, 1}));
}

TEST(MLTensorExtensionsDeathTest, OtherScalarTypesStop) {
  const Tensor doubles({1}, std::vector<double>{1.0});
  // EXPECT_DEATH runs the statement in a child process and matches the message against its error
  // output, so an unsupported type stops the process rather than throwing.
  EXPECT_DEATH(deriviz::asFloatArray(doubles), "Unsupported scalar type: float64");
  const Tensor bytes({1}, std::vector<std::int8_t>{1});
  EXPECT_DEATH(deriviz::asMLMultiArray(bytes), "Unsupported scalar type: int8");
}
