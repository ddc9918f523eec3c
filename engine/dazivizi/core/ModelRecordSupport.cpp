/*
 * Reads named multi-arrays out of a prediction's feature provider, either as an optional or as a
 * required value that throws when absent. It also copies an array into a half-precision shaped
 * array.
 */
#include "engine/dazivizi/core/ModelRecordSupport.h"

#include <string>

#include "platform/ml/ModelError.h"

namespace dazivizi::records {

using platform::ml::MultiArray;

std::optional<MultiArray> optionalArray(const platform::ml::FeatureProvider& provider,
                                        std::string_view name) {
  const auto value = provider.featureValue(name);
  // A feature that exists but holds no multi-array counts as absent, the same as a missing name.
  if (!value || value->multiArrayValue() == nullptr) return std::nullopt;
  return *value->multiArrayValue();
}

MultiArray requiredArray(const platform::ml::FeatureProvider& provider, std::string_view name) {
  // Built on optionalArray, so both report absence by the same rule.
  auto array = optionalArray(provider, name);
  if (!array) {
    throw platform::ml::ModelError(platform::ml::ModelError::Code::featureMismatch,
                                   "The prediction has no \"" + std::string(name) + "\" array");
  }
  return std::move(*array);
}

platform::ml::ShapedArray<platform::ml::Half> halfShapedArray(const MultiArray& array) {
  platform::ml::ShapedArray<platform::ml::Half> shaped{array.shape(), {}};
  shaped.scalars.reserve(static_cast<std::size_t>(array.count()));
  // Each element arrives as a double and is narrowed to float before it becomes a half, in the
  // order doubleValues yields them.
  for (const double value : array.doubleValues()) {
    shaped.scalars.emplace_back(static_cast<float>(value));
  }
  return shaped;
}

}  // namespace dazivizi::records
