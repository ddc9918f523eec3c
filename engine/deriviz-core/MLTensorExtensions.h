#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/Tensor.h"

// Reading a tensor's values. The to… forms materialize on a worker and answer a future; the as…
// forms materialize on the calling thread and answer the values.
namespace deriviz {

// The scalars read as 32-bit integers, widened to 64 bits, in row-major order.
std::future<std::vector<std::int64_t>> toIntArray(const platform::ml::Tensor& tensor);
// The scalars of a float32, float16 or int32 tensor as floats; any other scalar type stops the
// program with "Unsupported scalar type: " and the type.
std::future<std::vector<float>> toFloatArray(const platform::ml::Tensor& tensor);
// A new array of the tensor's shape and matching data type (float32, float16 or int32); other
// scalar types stop the program like toFloatArray.
std::future<platform::ml::MultiArray> toMLMultiArray(const platform::ml::Tensor& tensor);

std::vector<std::int64_t> asIntArray(const platform::ml::Tensor& tensor);
std::vector<float> asFloatArray(const platform::ml::Tensor& tensor);
platform::ml::MultiArray asMLMultiArray(const platform::ml::Tensor& tensor);

}  // namespace deriviz
