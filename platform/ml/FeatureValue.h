#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// The kinds of feature a model can declare. Values exist for int64, double, string and
// multiArray; the others can be declared in a description but not produced by this runtime.
enum class FeatureType {
  invalid,
  int64,
  doubleValue,
  string,
  image,
  multiArray,
  dictionary,
  sequence,
  state
};

std::string_view featureTypeName(FeatureType type);  // "int64", "double", "multiArray", ...
std::optional<FeatureType> featureTypeNamed(std::string_view name);

// One named input or output value. A multi-array value shares the array's storage.
class FeatureValue {
 public:
  explicit FeatureValue(std::int64_t value) : value_(value) {}
  explicit FeatureValue(double value) : value_(value) {}
  explicit FeatureValue(std::string value) : value_(std::move(value)) {}
  explicit FeatureValue(MultiArray array) : value_(std::move(array)) {}

  FeatureType type() const;

  // The value of the matching kind, or none.
  const MultiArray* multiArrayValue() const { return std::get_if<MultiArray>(&value_); }
  std::optional<std::int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }

 private:
  std::variant<std::int64_t, double, std::string, MultiArray> value_;
};

}  // namespace platform::ml
