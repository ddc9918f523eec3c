#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ml/FeatureValue.h"

namespace platform::ml {

// A set of named feature values: a prediction's input or output.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value named `name`, or none.
  virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;
};

class DictionaryFeatureProvider final : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue, std::less<>> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(std::string_view name) const override;

  void set(std::string name, FeatureValue value);

 private:
  std::map<std::string, FeatureValue, std::less<>> features_;
};

}  // namespace platform::ml
