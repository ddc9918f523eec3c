/*
 * Converts platform tensors to integer, float or multi-array form. The to* functions return a
 * future from a std::async task on a new thread, and the as* functions compute at once on the
 * caller's thread. Both use the same private converters, and each float or multi-array form first
 * checks the scalar type on the calling thread.
 */
#include "engine/deriviz-core/MLTensorExtensions.h"

#include <string>

#include "engine/deriviz-core/ContractFailure.h"

namespace deriviz {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::Tensor;

namespace {

void requireSupportedScalarType(const Tensor& tensor) {
  switch (tensor.scalarType()) {
    case DataType::float32:
    case DataType::float16:
    case DataType::int32:
      return;
    // float64 and int8 fall through to the contract failure, which names the type; only float32,
    // float16 and int32 return.
    case DataType::float64:
    case DataType::int8:
      break;
  }
  contractFailure("Unsupported scalar type: " +
                  std::string(platform::ml::dataTypeName(tensor.scalarType())));
}

std::vector<std::int64_t> intScalars(const Tensor& tensor) {
  const auto scalars = tensor.shapedArray<std::int32_t>().scalars;
  // Reads the scalars as int32 and widens each to int64 while copying.
  return {scalars.begin(), scalars.end()};
}

std::vector<float> floatScalars(const Tensor& tensor) {
  switch (tensor.scalarType()) {
    case DataType::float16: {
      std::vector<float> values;
      for (const Half value : tensor.shapedArray<Half>().scalars) values.push_back(value.toFloat());
      return values;
    }
    case DataType::int32: {
      std::vector<float> values;
      for (const std::int32_t value : tensor.shapedArray<std::int32_t>().scalars) {
        values.push_back(static_cast<float>(value));
      }
      return values;
    }
    // After the check only float32 reaches this branch, and it is read without conversion.
    default:
      return tensor.shapedArray<float>().scalars;
  }
}

MultiArray multiArray(const Tensor& tensor) {
  switch (tensor.scalarType()) {
    case DataType::float16:
      return MultiArray(tensor.shapedArray<Half>());
    case DataType::int32:
      return MultiArray(tensor.shapedArray<std::int32_t>());
    default:
      return MultiArray(tensor.shapedArray<float>());
  }
}

}  // namespace

std::future<std::vector<std::int64_t>> toIntArray(const Tensor& tensor) {
  // std::async copies its arguments, so the task works on its own Tensor object and the caller's
  // may go away before the future is read.
  return std::async(std::launch::async, intScalars, tensor);
}

std::future<std::vector<float>> toFloatArray(const Tensor& tensor) {
  // The check runs before the task starts, so an unsupported type stops the program at this call
  // rather than when the future is read.
  requireSupportedScalarType(tensor);
  return std::async(std::launch::async, floatScalars, tensor);
}

std::future<MultiArray> toMLMultiArray(const Tensor& tensor) {
  requireSupportedScalarType(tensor);
  return std::async(std::launch::async, multiArray, tensor);
}

// The blocking forms compute on the caller's thread: it would only wait for a worker anyway, and
// the decoder reads two tensors per token, where starting a thread costs more than the read.
std::vector<std::int64_t> asIntArray(const Tensor& tensor) {
  return intScalars(tensor);
}

std::vector<float> asFloatArray(const Tensor& tensor) {
  requireSupportedScalarType(tensor);
  return floatScalars(tensor);
}

MultiArray asMLMultiArray(const Tensor& tensor) {
  requireSupportedScalarType(tensor);
  return multiArray(tensor);
}

}  // namespace deriviz
