#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/FeatureDescription.h"
#include "platform/ml/Model.h"

namespace dazivizi::detail {

// Dimension `position` of the named multi-array feature's declared shape; absent when there is
// no model, no such feature, no multi-array constraint or too few dimensions.
inline std::optional<std::int64_t> declaredDimension(const platform::ml::Model* model, bool output,
                                                     std::string_view name, std::size_t position) {
  if (model == nullptr) return std::nullopt;
  const auto& features = output ? model->modelDescription().outputDescriptionsByName
                                : model->modelDescription().inputDescriptionsByName;
  const auto found = features.find(std::string(name));
  if (found == features.end() || found->second.type != platform::ml::FeatureType::multiArray ||
      !found->second.multiArrayConstraint ||
      found->second.multiArrayConstraint->shape.size() <= position) {
    return std::nullopt;
  }
  return found->second.multiArrayConstraint->shape[position];
}

}  // namespace dazivizi::detail
