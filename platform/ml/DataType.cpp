/*
 * Maps each element type to its name and its size in bytes. One table serves lookups in both
 * directions, so adding a type needs a row there and a case in elementSize.
 */
#include "platform/ml/DataType.h"

#include <array>
#include <utility>

namespace platform::ml {

namespace {

constexpr std::array<std::pair<DataType, std::string_view>, 5> kNames{{
    {DataType::float16, "float16"},
    {DataType::float32, "float32"},
    {DataType::float64, "float64"},
    {DataType::int32, "int32"},
    {DataType::int8, "int8"},
}};

}  // namespace

std::string_view dataTypeName(DataType type) {
  for (const auto& [candidate, name] : kNames) {
    if (candidate == type) return name;
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "unknown";
}

std::optional<DataType> dataTypeNamed(std::string_view name) {
  for (const auto& [type, candidate] : kNames) {
    if (candidate == name) return type;
  }
  return std::nullopt;
}

std::size_t elementSize(DataType type) {
  switch (type) {
    case DataType::float16:
      return 2;
    case DataType::float32:
      return 4;
    case DataType::float64:
      return 8;
    case DataType::int32:
      return 4;
    case DataType::int8:
      return 1;
  }
  // Such a value has no size, so 0 is answered.
  return 0;
}

}  // namespace platform::ml
