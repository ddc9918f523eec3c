/*
 * Implements MultiArray's construction, index arithmetic and numeric access. A dense array gets a
 * zeroed, aligned block of its own; an array over a pixel buffer shares the buffer's memory and
 * takes its row pitch as a stride. Both constructors bound the shape through checkedCount before
 * computing strides. Every read and write first turns an index into a storage offset through
 * offsetOf or offsetOfFlatIndex, which check the index, and only then touches data_.
 */
#include "platform/ml/MultiArray.h"

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace platform::ml {

namespace {

// 2^34 bytes (16 GiB) bounds the byte size of any array's shape.
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 34;
constexpr std::size_t kAlignment = 64;

// The element count of `shape`, refusing negative sizes and sizes whose bytes would not fit.
std::int64_t checkedCount(const MultiArray::Shape& shape, DataType type) {
  if (shape.empty()) {
    throw ModelError(ModelError::Code::invalidShape, "A multi-array needs at least one dimension");
  }
  const auto size = static_cast<std::int64_t>(elementSize(type));
  std::int64_t count = 1;
  // The product of the non-empty dimensions bounds every stride, so it is bounded as well even
  // when an empty dimension makes the count 0.
  std::int64_t span = 1;
  for (const std::int64_t dimension : shape) {
    // Dividing instead of multiplying keeps the test itself from overflowing. For float32 (4
    // bytes) and shape [2^20, 2^13], span reaches 2^20 after the first axis; 2^20 > 2^34 / 4 /
    // 2^13 = 2^19, so the second axis throws, since 2^33 elements take 2^35 bytes.
    if (dimension < 0 || (dimension > 0 && span > kMaxBytes / size / dimension)) {
      throw ModelError(ModelError::Code::invalidShape,
                       "The shape " + describeShape(shape) + " does not describe an array");
    }
    count *= dimension;
    // Empty dimensions are left out of span, so a shape like [0, 2^40] is still refused even
    // though its count is 0.
    if (dimension > 0) span *= dimension;
  }
  return count;
}

std::shared_ptr<std::byte> allocateZeroed(std::size_t bytes) {
  // An empty array still gets a one-byte block, so data_ is never null.
  const std::size_t size = bytes == 0 ? 1 : bytes;
  auto* raw = static_cast<std::byte*>(::operator new[](size, std::align_val_t{kAlignment}));
  std::memset(raw, 0, size);
  return std::shared_ptr<std::byte>(
      raw, [](std::byte* memory) { ::operator delete[](memory, std::align_val_t{kAlignment}); });
}

}  // namespace

std::string describeShape(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

MultiArray::MultiArray(Shape shape, DataType dataType)
    : dataType_(dataType), shape_(std::move(shape)) {
  // checkedCount has to run first: it rejects an empty shape, which would make shape_.size() - 1
  // below wrap around.
  count_ = checkedCount(shape_, dataType_);
  strides_.assign(shape_.size(), 1);
  for (std::size_t axis = shape_.size() - 1; axis > 0; --axis) {
    // Row-major strides, with an empty dimension counted as 1 so strides never become 0. Shape [2,
    // 3, 4] gives [12, 4, 1]; [2, 0, 4] gives [4, 4, 1].
    strides_[axis - 1] = strides_[axis] * std::max<std::int64_t>(shape_[axis], 1);
  }
  storageCount_ = count_;
  // Cannot overflow, because checkedCount kept the byte size below kMaxBytes.
  data_ = allocateZeroed(static_cast<std::size_t>(count_) * elementSize(dataType_));
}

MultiArray::MultiArray(std::shared_ptr<PixelBuffer> buffer, Shape shape)
    : dataType_(DataType::float16), shape_(std::move(shape)) {
  if (!buffer || buffer->format() != PixelBuffer::Format::oneComponent16Half) {
    throw ModelError(ModelError::Code::typeMismatch,
                     "A half-precision multi-array needs a one-component half-float buffer");
  }
  count_ = checkedCount(shape_, dataType_);
  std::int64_t rows = 1;
  // Every dimension but the last folds into the buffer's height; shape [1, 80, 3000] needs a
  // buffer 3000 wide and 80 high.
  for (std::size_t axis = 0; axis + 1 < shape_.size(); ++axis) rows *= shape_[axis];
  if (shape_.back() != static_cast<std::int64_t>(buffer->width()) ||
      rows != static_cast<std::int64_t>(buffer->height())) {
    throw ModelError(ModelError::Code::invalidShape,
                     fmt::format("The shape {} does not fit a pixel buffer of {} by {}",
                                 describeShape(shape_), buffer->width(), buffer->height()));
  }
  // The row stride comes from bytesPerRow, not the width, so it includes each row's padding.
  const auto rowStride = static_cast<std::int64_t>(buffer->bytesPerRow() / sizeof(Half));
  strides_.assign(shape_.size(), 1);
  // For a rank-1 shape, rows is 1 and the single stride stays 1.
  if (shape_.size() >= 2) {
    strides_[shape_.size() - 2] = rowStride;
    for (std::size_t axis = shape_.size() - 2; axis > 0; --axis) {
      strides_[axis - 1] = strides_[axis] * shape_[axis];
    }
  }
  // Storage spans every padded row, so storageCount_ can exceed count_.
  storageCount_ = rowStride * static_cast<std::int64_t>(buffer->height());
  // Aliasing constructor: data_ points at the pixels but shares ownership of the buffer, keeping
  // it alive while any copy of this array exists.
  data_ = std::shared_ptr<std::byte>(buffer, buffer->baseAddress());
  pixelBuffer_ = std::move(buffer);
}

void MultiArray::requireElementType(DataType type) const {
  if (type != dataType_) {
    throw ModelError(ModelError::Code::typeMismatch,
                     fmt::format("The array holds {} elements, not {}", dataTypeName(dataType_),
                                 dataTypeName(type)));
  }
}

std::int64_t MultiArray::offsetOf(const std::vector<std::int64_t>& index) const {
  if (index.size() != shape_.size()) {
    throw ModelError(ModelError::Code::indexOutOfRange,
                     fmt::format("The index {} does not have the {} dimensions of {}",
                                 describeShape(index), shape_.size(), describeShape(shape_)));
  }
  std::int64_t offset = 0;
  for (std::size_t axis = 0; axis < index.size(); ++axis) {
    if (index[axis] < 0 || index[axis] >= shape_[axis]) {
      throw ModelError(ModelError::Code::indexOutOfRange,
                       fmt::format("The index {} lies outside the shape {}", describeShape(index),
                                   describeShape(shape_)));
    }
    offset += index[axis] * strides_[axis];
  }
  return offset;
}

// Peels axes off from the last, turning a row-major position into a strided offset. For shape [2,
// 3] with strides [3, 1], index 4 gives 1*1 + 1*3 = 4; with a padded row stride of 8 it gives 1 +
// 8 = 9.
std::int64_t MultiArray::offsetOfFlatIndex(std::int64_t flatIndex) const {
  // An array with an empty dimension has count_ 0, so this check throws before the loop could
  // divide by that zero size.
  if (flatIndex < 0 || flatIndex >= count_) {
    throw ModelError(
        ModelError::Code::indexOutOfRange,
        fmt::format("The element {} lies outside an array of {} elements", flatIndex, count_));
  }
  std::int64_t offset = 0;
  for (std::size_t axis = shape_.size(); axis > 0; --axis) {
    const std::int64_t size = shape_[axis - 1];
    offset += (flatIndex % size) * strides_[axis - 1];
    flatIndex /= size;
  }
  return offset;
}

namespace {

template <class T>
double readAs(const std::byte* data, std::int64_t offset) {
  T value;
  // memcpy reads the element without assuming alignment or breaking aliasing rules.
  std::memcpy(&value, data + offset * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  if constexpr (std::is_same_v<T, Half>) {
    return static_cast<double>(value.toFloat());
  } else {
    return static_cast<double>(value);
  }
}

// A double narrowed to float, beyond the float range becoming an infinity (the plain cast is
// undefined there).
float narrowToFloat(double number) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // NaN fails both comparisons and reaches the plain cast unchanged.
  if (number > kLargest) return std::numeric_limits<float>::infinity();
  if (number < -kLargest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

template <class T>
void writeAs(std::byte* data, std::int64_t offset, double number) {
  T value;
  if constexpr (std::is_same_v<T, Half>) {
    value = Half(number);
  } else if constexpr (std::is_same_v<T, float>) {
    value = narrowToFloat(number);
  } else {
    // Only integer types reach this branch, and setDoubleValue has already range-checked them; the
    // cast truncates toward zero, so 127.9 stored as int8 becomes 127.
    value = static_cast<T>(number);
  }
  std::memcpy(data + offset * static_cast<std::int64_t>(sizeof(T)), &value, sizeof(T));
}

}  // namespace

double MultiArray::doubleValue(std::int64_t flatIndex) const {
  const std::int64_t offset = offsetOfFlatIndex(flatIndex);
  switch (dataType_) {
    case DataType::float16:
      return readAs<Half>(data_.get(), offset);
    case DataType::float32:
      return readAs<float>(data_.get(), offset);
    case DataType::float64:
      return readAs<double>(data_.get(), offset);
    case DataType::int32:
      return readAs<std::int32_t>(data_.get(), offset);
    case DataType::int8:
      return readAs<std::int8_t>(data_.get(), offset);
  }
  // Reached only by a DataType value outside the listed ones, which reads as 0.
  return 0;
}

void MultiArray::setDoubleValue(std::int64_t flatIndex, double value) {
  const std::int64_t offset = offsetOfFlatIndex(flatIndex);
  // Only the integer types are range-checked; float types narrow through writeAs instead. Storing
  // 200 into int8 throws, since the high bound is 127.
  const bool integral = dataType_ == DataType::int32 || dataType_ == DataType::int8;
  if (integral) {
    const double low = dataType_ == DataType::int32 ? std::numeric_limits<std::int32_t>::min()
                                                    : std::numeric_limits<std::int8_t>::min();
    const double high = dataType_ == DataType::int32 ? std::numeric_limits<std::int32_t>::max()
                                                     : std::numeric_limits<std::int8_t>::max();
    // Out-of-range and NaN conversions to integers are undefined; refuse them.
    if (!(value >= low && value <= high)) {
      throw ModelError(ModelError::Code::typeMismatch, fmt::format("{} does not fit an {} element",
                                                                   value, dataTypeName(dataType_)));
    }
  }
  switch (dataType_) {
    case DataType::float16:
      return writeAs<Half>(data_.get(), offset, value);
    case DataType::float32:
      return writeAs<float>(data_.get(), offset, value);
    case DataType::float64:
      return writeAs<double>(data_.get(), offset, value);
    case DataType::int32:
      return writeAs<std::int32_t>(data_.get(), offset, value);
    case DataType::int8:
      return writeAs<std::int8_t>(data_.get(), offset, value);
  }
}

std::vector<double> MultiArray::doubleValues() const {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(count_));
  // Each element goes through the checked doubleValue, so padding between rows is skipped.
  for (std::int64_t i = 0; i < count_; ++i) values.push_back(doubleValue(i));
  return values;
}

MultiArray MultiArray::clone() const {
  // The copy is built dense with storage of its own, so a copy of a pixel-buffer array has no
  // pixel buffer and does not share storage with the source.
  MultiArray copy(shape_, dataType_);
  const auto size = static_cast<std::int64_t>(elementSize(dataType_));
  std::byte* target = copy.data_.get();
  const std::byte* source = data_.get();
  // forEachOffset visits source offsets in row-major order, which is exactly the order of the
  // copy's packed storage, so target advances by one element per visit.
  forEachOffset([&](std::int64_t offset) {
    std::memcpy(target, source + offset * size, static_cast<std::size_t>(size));
    target += size;
  });
  return copy;
}

std::string MultiArray::shapeDescription() const {
  return describeShape(shape_);
}

}  // namespace platform::ml
