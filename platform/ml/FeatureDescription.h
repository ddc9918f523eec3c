#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/FeatureValue.h"

namespace platform::ml {

// What a multi-array feature must look like.
struct MultiArrayConstraint {
  std::vector<std::int64_t> shape;
  DataType dataType = DataType::float32;
  friend bool operator==(const MultiArrayConstraint&, const MultiArrayConstraint&) = default;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::invalid;
  bool isOptional = false;
  // Present for multi-array features that declare their shape and element type.
  std::optional<MultiArrayConstraint> multiArrayConstraint;
  friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

struct ModelDescription {
  std::map<std::string, FeatureDescription> inputDescriptionsByName;
  std::map<std::string, FeatureDescription> outputDescriptionsByName;
  std::map<std::string, std::string> metadata;
};

}  // namespace platform::ml
