#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/ml/Half.h"

namespace platform::ml {

// Element types of multi-arrays and tensors.
enum class DataType { float16, float32, float64, int32, int8 };

std::string_view dataTypeName(DataType type);  // "float16", "float32", ...
std::optional<DataType> dataTypeNamed(std::string_view name);
std::size_t elementSize(DataType type);

// The data type whose elements are stored as T, for the five element types.
template <class T>
inline constexpr bool isElementType =
    std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int8_t>;

template <class T>
requires isElementType<T>
constexpr DataType dataTypeOf() {
  if constexpr (std::is_same_v<T, Half>) return DataType::float16;
  if constexpr (std::is_same_v<T, float>) return DataType::float32;
  if constexpr (std::is_same_v<T, double>) return DataType::float64;
  if constexpr (std::is_same_v<T, std::int32_t>) return DataType::int32;
  if constexpr (std::is_same_v<T, std::int8_t>) return DataType::int8;
}

}  // namespace platform::ml
