#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/PixelBuffer.h"
#include "platform/ml/ShapedArray.h"

namespace platform::ml {

// A multi-dimensional array of one element type. Copies share their storage: writing through
// one copy is seen by every other, as model code relies on. Strides are counted in elements and
// are real: an array over a pixel buffer has row strides that include the rows' padding, so the
// storage can hold more elements than the shape counts. Every element access is checked against
// the shape and the storage; a bad index is a ModelError, never a stray read or write.
class MultiArray {
 public:
  using Shape = std::vector<std::int64_t>;

  // A zeroed, densely packed array. Throws ModelError (invalidShape) for a negative or absurdly
  // large shape.
  MultiArray(Shape shape, DataType dataType);

  // A float16 array over `buffer`, sharing its memory and keeping it alive. The last dimension
  // must be the buffer's width and the product of the others its height.
  MultiArray(std::shared_ptr<PixelBuffer> buffer, Shape shape);

  // A dense copy of `array`, of the data type that stores T.
  template <class T>
  requires isElementType<T>
  explicit MultiArray(const ShapedArray<T>& array);

  const Shape& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  DataType dataType() const { return dataType_; }
  std::int64_t count() const { return count_; }
  // Elements the storage holds, padding included; every stride-computed offset lies below it.
  std::int64_t storageCount() const { return storageCount_; }
  const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  bool sharesStorageWith(const MultiArray& other) const { return data_ == other.data_; }

  // The whole storage as elements of T. Throws typeMismatch unless T is the array's element type.
  template <class T>
  std::span<T> storage();
  template <class T>
  std::span<const T> storage() const;

  // Storage offset of a full index; throws indexOutOfRange unless it lies inside the shape.
  std::int64_t offsetOf(const std::vector<std::int64_t>& index) const;
  // Storage offset of the element at `flatIndex` in the shape's row-major order; checked.
  std::int64_t offsetOfFlatIndex(std::int64_t flatIndex) const;

  template <class T>
  T value(const std::vector<std::int64_t>& index) const {
    return storage<T>()[static_cast<std::size_t>(offsetOf(index))];
  }
  template <class T>
  void setValue(const std::vector<std::int64_t>& index, T value) {
    storage<T>()[static_cast<std::size_t>(offsetOf(index))] = value;
  }

  // Any element type read or written as a number, by row-major flat index.
  double doubleValue(std::int64_t flatIndex) const;
  void setDoubleValue(std::int64_t flatIndex, double value);
  // Every element of the shape in row-major order.
  std::vector<double> doubleValues() const;

  // Writes `value` to every element of the shape (padding is left alone). T must be the
  // element type.
  template <class T>
  void fill(T value);

  // Calls `visit(offset)` with the storage offset of every element of the shape, row-major.
  template <class Visit>
  void forEachOffset(Visit visit) const;

  std::string shapeDescription() const;  // "[1, 1, 51865]"

  // A dense copy with storage of its own.
  MultiArray clone() const;

 private:
  void requireElementType(DataType type) const;

  DataType dataType_;
  Shape shape_;
  std::vector<std::int64_t> strides_;
  std::int64_t count_ = 0;
  std::int64_t storageCount_ = 0;
  std::shared_ptr<std::byte> data_;  // aliases the pixel buffer or an owned block
  std::shared_ptr<PixelBuffer> pixelBuffer_;
};

std::string describeShape(const std::vector<std::int64_t>& shape);

template <class T>
std::span<T> MultiArray::storage() {
  requireElementType(dataTypeOf<T>());
  return {reinterpret_cast<T*>(data_.get()), static_cast<std::size_t>(storageCount_)};
}

template <class T>
std::span<const T> MultiArray::storage() const {
  requireElementType(dataTypeOf<T>());
  return {reinterpret_cast<const T*>(data_.get()), static_cast<std::size_t>(storageCount_)};
}

template <class T>
requires isElementType<T> MultiArray::MultiArray(const ShapedArray<T>& array)
    : MultiArray(array.shape, dataTypeOf<T>()) {
  if (static_cast<std::int64_t>(array.scalars.size()) != count_) {
    throw ModelError(ModelError::Code::invalidShape,
                     "A shaped array of shape " + describeShape(array.shape) + " holds " +
                         std::to_string(array.scalars.size()) + " scalars");
  }
  auto elements = storage<T>();
  std::size_t next = 0;
  forEachOffset([&](std::int64_t offset) {
    elements[static_cast<std::size_t>(offset)] = array.scalars[next++];
  });
}

template <class T>
void MultiArray::fill(T value) {
  auto elements = storage<T>();
  forEachOffset([&](std::int64_t offset) { elements[static_cast<std::size_t>(offset)] = value; });
}

template <class Visit>
void MultiArray::forEachOffset(Visit visit) const {
  if (count_ == 0) return;
  const std::size_t rank = shape_.size();
  if (rank == 0) {
    visit(std::int64_t{0});
    return;
  }
  // Walk rows of the last dimension; the outer index advances like an odometer.
  std::vector<std::int64_t> index(rank, 0);
  const std::int64_t rowLength = shape_[rank - 1];
  const std::int64_t step = strides_[rank - 1];
  std::int64_t rowStart = 0;
  while (true) {
    for (std::int64_t i = 0; i < rowLength; ++i) visit(rowStart + i * step);
    std::size_t axis = rank - 1;
    while (axis > 0) {
      --axis;
      ++index[axis];
      rowStart += strides_[axis];
      if (index[axis] < shape_[axis]) break;
      rowStart -= strides_[axis] * index[axis];
      index[axis] = 0;
      if (axis == 0) return;
    }
    if (rank == 1) return;
  }
}

}  // namespace platform::ml
