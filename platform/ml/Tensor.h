#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ShapedArray.h"

namespace platform::ml {

// An immutable shaped tensor of one scalar type. Its values are materialized as a ShapedArray of
// any element type, converting each scalar numerically (half values through float).
class Tensor {
 public:
  // Throws ModelError (invalidShape) unless the scalars fill the shape exactly.
  template <class T>
  requires isElementType<T> Tensor(std::vector<std::int64_t> shape, std::vector<T> scalars);

  DataType scalarType() const { return scalarType_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t scalarCount() const;

  template <class T>
  requires isElementType<T> ShapedArray<T> shapedArray()
  const;

 private:
  using Scalars = std::variant<std::vector<Half>, std::vector<float>, std::vector<double>,
                               std::vector<std::int32_t>, std::vector<std::int8_t>>;

  static void checkShape(const std::vector<std::int64_t>& shape, std::size_t scalarCount);

  template <class To, class From>
  static To convert(From value) {
    if constexpr (std::is_same_v<To, From>) {
      return value;
    } else if constexpr (std::is_same_v<From, Half>) {
      return convert<To>(value.toFloat());
    } else if constexpr (std::is_same_v<To, Half>) {
      return Half(static_cast<double>(value));
    } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
      // Saturate: a plain cast of an out-of-range or NaN value is undefined.
      if (!(value == value)) return To{0};
      if (value <= static_cast<From>(std::numeric_limits<To>::min())) {
        return std::numeric_limits<To>::min();
      }
      if (value >= static_cast<From>(std::numeric_limits<To>::max())) {
        return std::numeric_limits<To>::max();
      }
      return static_cast<To>(value);
    } else {
      return static_cast<To>(value);
    }
  }

  DataType scalarType_;
  std::vector<std::int64_t> shape_;
  std::shared_ptr<const Scalars> scalars_;
};

template <class T>
requires isElementType<T> Tensor::Tensor(std::vector<std::int64_t> shape, std::vector<T> scalars)
    : scalarType_(dataTypeOf<T>()), shape_(std::move(shape)) {
  checkShape(shape_, scalars.size());
  scalars_ = std::make_shared<const Scalars>(std::move(scalars));
}

template <class T>
requires isElementType<T> ShapedArray<T> Tensor::shapedArray()
const {
  ShapedArray<T> result{shape_, {}};
  std::visit(
      [&](const auto& values) {
        result.scalars.reserve(values.size());
        for (const auto& value : values) result.scalars.push_back(convert<T>(value));
      },
      *scalars_);
  return result;
}

}  // namespace platform::ml
