#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/PixelBuffer.h"

// Creating and filling the model tensors. Half-precision arrays are laid over pixel buffers
// (last dimension as width, the product of the others as height), so their row strides may
// include padding; every operation here honours the strides and checks its indexes, so nothing
// is written outside the array's shape.
namespace deriviz {

using Shape = std::vector<std::int64_t>;

// A half-open range of positions on an array's last dimension.
struct IndexRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
};

// A new array of `shape` and `dataType`, not yet filled. float16 arrays go over a pixel buffer
// and fail with MLMultiArrayCreationError (pixelBufferFailed) when none can be made; the others
// are plain arrays, whose creation errors (platform::ml::ModelError) pass unchanged.
platform::ml::MultiArray makeMultiArray(const Shape& shape, platform::ml::DataType dataType);

// As above, then every element of the shape set to `initialValue` when its type is exactly the
// array's element type (Half, float, double, std::int32_t, std::int8_t); a value of any other
// type, even one that would convert, leaves the array as created.
template <class T>
platform::ml::MultiArray makeMultiArray(const Shape& shape, platform::ml::DataType dataType,
                                        const T& initialValue) {
  platform::ml::MultiArray array = makeMultiArray(shape, dataType);
  if constexpr (platform::ml::isElementType<T>) {
    if (platform::ml::dataTypeOf<T>() == dataType) array.fill(initialValue);
  }
  return array;
}

// The pixel buffer for a half-precision array of `shape`, or none for an empty shape or a
// buffer that cannot be made.
std::shared_ptr<platform::ml::PixelBuffer> pixelBuffer(const Shape& shape);

// An int32 array of `dims` dimensions ([n], [1, n], [1, 1, n], ...) holding `values`. Throws
// platform::ml::ModelError for dims below 1 or a value outside 32 bits.
platform::ml::MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims = 1);

// The sum of index[k] × strides[k] over the pairs both lists have, in elements. Without
// strides, the array's own. An offset beyond 64 bits throws platform::ml::ModelError.
std::int64_t linearOffset(const platform::ml::MultiArray& array,
                          const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

// Sets positions `indexes` of the last dimension of a [1, 1, n] half-precision array to `value`.
// Any other shape stops the program ("Must have [1, 1, n] shape"); a range outside 0...n throws
// platform::ml::ModelError (indexOutOfRange) and writes nothing.
void fillLastDimension(platform::ml::MultiArray& array, IndexRange indexes,
                       platform::ml::Half value);

// Writes `value` at every index list, in order. T must be the array's element type. Every index
// is checked against the shape before anything is written; a bad one throws
// platform::ml::ModelError and leaves the array unchanged.
template <class T>
void fill(platform::ml::MultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          T value) {
  auto storage = array.storage<T>();
  std::vector<std::int64_t> offsets;
  offsets.reserve(indexes.size());
  for (const auto& index : indexes) offsets.push_back(array.offsetOf(index));
  for (const std::int64_t offset : offsets) storage[static_cast<std::size_t>(offset)] = value;
}

}  // namespace deriviz
