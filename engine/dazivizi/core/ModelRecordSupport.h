#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/ShapedArray.h"

// Shared steps of the model input and output records.
namespace dazivizi::records {

// The named multi-array of a prediction. Throws platform::ml::ModelError (featureMismatch) when
// the provider has no such array.
platform::ml::MultiArray requiredArray(const platform::ml::FeatureProvider& provider,
                                       std::string_view name);
// The named multi-array, or none when the provider has none.
std::optional<platform::ml::MultiArray> optionalArray(const platform::ml::FeatureProvider& provider,
                                                      std::string_view name);

// The array's elements as half-precision values in row-major order.
platform::ml::ShapedArray<platform::ml::Half> halfShapedArray(
    const platform::ml::MultiArray& array);

// A provider holding `arrays` under their names.
template <class... Named>
std::shared_ptr<const platform::ml::FeatureProvider> dictionaryProvider(Named&&... named) {
  auto provider = std::make_shared<platform::ml::DictionaryFeatureProvider>();
  (provider->set(std::string(named.first), platform::ml::FeatureValue(named.second)), ...);
  return provider;
}

}  // namespace dazivizi::records
