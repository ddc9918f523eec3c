/*
 * Keeps features in a map keyed by name. set replaces any value already stored under that name,
 * and featureValue answers a copy of the stored value, or none when the name is absent.
 */
#include "platform/ml/FeatureProvider.h"

namespace platform::ml {

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features_) names.insert(name);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
  const auto found = features_.find(name);
  if (found == features_.end()) return std::nullopt;
  return found->second;
}

void DictionaryFeatureProvider::set(std::string name, FeatureValue value) {
  features_.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace platform::ml
