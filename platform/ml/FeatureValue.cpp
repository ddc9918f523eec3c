/*
 * Converts between FeatureType values and their text names through one shared table, and reports
 * which kind a FeatureValue holds or pulls a scalar out of it.
 */
#include "platform/ml/FeatureValue.h"

#include <array>
#include <utility>

namespace platform::ml {

namespace {

// Both lookups scan this table linearly, so every enumerator's name maps back to the same
// enumerator; doubleValue is spelled "double".
constexpr std::array<std::pair<FeatureType, std::string_view>, 9> kNames{{
    {FeatureType::invalid, "invalid"},
    {FeatureType::int64, "int64"},
    {FeatureType::doubleValue, "double"},
    {FeatureType::string, "string"},
    {FeatureType::image, "image"},
    {FeatureType::multiArray, "multiArray"},
    {FeatureType::dictionary, "dictionary"},
    {FeatureType::sequence, "sequence"},
    {FeatureType::state, "state"},
}};

}  // namespace

std::string_view featureTypeName(FeatureType type) {
  for (const auto& [candidate, name] : kNames) {
    if (candidate == type) return name;
  }
  // Reached only for a value outside the nine listed enumerators.
  return "invalid";
}

std::optional<FeatureType> featureTypeNamed(std::string_view name) {
  for (const auto& [type, candidate] : kNames) {
    if (candidate == name) return type;
  }
  return std::nullopt;
}

FeatureType FeatureValue::type() const {
  // The indices follow the variant's alternative order (int64, double, string, MultiArray), so
  // type() never answers image, dictionary, sequence, state or invalid; reordering the variant
  // means changing this switch.
  switch (value_.index()) {
    case 0:
      return FeatureType::int64;
    case 1:
      return FeatureType::doubleValue;
    case 2:
      return FeatureType::string;
    default:
      return FeatureType::multiArray;
  }
}

std::optional<std::int64_t> FeatureValue::int64Value() const {
  if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
  return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const {
  if (const auto* value = std::get_if<double>(&value_)) return *value;
  return std::nullopt;
}

}  // namespace platform::ml
