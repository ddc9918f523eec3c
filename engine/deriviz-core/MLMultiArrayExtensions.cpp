/*
 * Builds engine tensors on the platform multi-array. float16 arrays get a pixel buffer sized by
 * pixelBuffer, other types are plain arrays, and integer lists become int32 arrays of a chosen
 * rank. linearOffset and fillLastDimension turn indexes into storage positions through the array's
 * strides, and each throws ModelError before writing out of range.
 */
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

#include <limits>
#include <string>

#include "engine/deriviz-core/ContractFailure.h"
#include "engine/deriviz-core/MLMultiArrayCreationError.h"
#include "platform/ml/ModelError.h"

namespace deriviz {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::PixelBuffer;

std::shared_ptr<PixelBuffer> pixelBuffer(const Shape& shape) {
  if (shape.empty()) return nullptr;
  // The height is the product of every dimension but the last, e.g. [1, 3, 64] gives height 3 and
  // width 64; a one-dimensional [n] keeps height 1.
  std::int64_t height = 1;
  for (std::size_t axis = 0; axis + 1 < shape.size(); ++axis) {
    const std::int64_t dimension = shape[axis];
    // A negative dimension, or a product that would pass the int64 maximum, gives no buffer. A
    // zero dimension skips the division and makes the height 0.
    if (dimension < 0 ||
        (dimension > 0 && height > std::numeric_limits<std::int64_t>::max() / dimension)) {
      return nullptr;
    }
    height *= dimension;
  }
  if (shape.back() < 0) return nullptr;
  auto buffer =
      PixelBuffer::create(static_cast<std::size_t>(shape.back()), static_cast<std::size_t>(height),
                          PixelBuffer::Format::oneComponent16Half);
  if (!buffer) return nullptr;
  return std::move(*buffer);
}

MultiArray makeMultiArray(const Shape& shape, DataType dataType) {
  if (dataType == DataType::float16) {
    auto buffer = pixelBuffer(shape);
    if (!buffer) throw MLMultiArrayCreationError::pixelBufferFailed();
    return MultiArray(std::move(buffer), shape);
  }
  return MultiArray(shape, dataType);
}

MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims) {
  if (dims < 1) {
    throw ModelError(ModelError::Code::invalidShape,
                     "An integer array needs at least one dimension, not " + std::to_string(dims));
  }
  // dims 3 with five values gives shape [1, 1, 5]; every leading axis is 1.
  Shape shape(static_cast<std::size_t>(dims), 1);
  shape.back() = static_cast<std::int64_t>(values.size());
  MultiArray array(shape, DataType::int32);
  auto storage = array.storage<std::int32_t>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t value = values[i];
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      throw ModelError(ModelError::Code::typeMismatch,
                       std::to_string(value) + " does not fit a 32-bit integer array");
    }
    storage[i] = static_cast<std::int32_t>(value);
  }
  return array;
}

std::int64_t linearOffset(const MultiArray& array, const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides) {
  // Only as many pairs as the shorter list holds are summed: index [0, 2, 5] with strides [128,
  // 64, 1] gives 0 + 128 + 5 = 133.
  const auto& used = strides ? *strides : array.strides();
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < index.size() && k < used.size(); ++k) {
    std::int64_t term = 0;
    // An offset beyond 64 bits addresses no array; refuse it rather than wrap.
    if (__builtin_mul_overflow(index[k], used[k], &term) ||
        __builtin_add_overflow(offset, term, &offset)) {
      throw ModelError(
          ModelError::Code::indexOutOfRange,
          "The index " + platform::ml::describeShape(index) + " gives an offset beyond any array");
    }
  }
  return offset;
}

void fillLastDimension(MultiArray& array, IndexRange indexes, Half value) {
  const auto& shape = array.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1) {
    contractFailure("Must have [1, 1, n] shape");
  }
  auto storage = array.storage<Half>();
  // The range is half-open, so upperBound may equal n: for n = 8, 2..<8 is accepted, while 3..<2
  // or 0..<9 throws.
  if (indexes.lowerBound < 0 || indexes.lowerBound > indexes.upperBound ||
      indexes.upperBound > shape[2]) {
    throw ModelError(ModelError::Code::indexOutOfRange,
                     "The range " + std::to_string(indexes.lowerBound) + "..<" +
                         std::to_string(indexes.upperBound) + " lies outside an array of shape " +
                         array.shapeDescription());
  }
  // Positions are scaled by the last dimension's stride, so with stride 1 the range 2..<5 writes
  // elements 2, 3 and 4.
  const std::int64_t stride = array.strides()[2];
  for (std::int64_t i = indexes.lowerBound; i < indexes.upperBound; ++i) {
    storage[static_cast<std::size_t>(i * stride)] = value;
  }
}

}  // namespace deriviz
