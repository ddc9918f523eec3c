#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ml/ModelKinds.h"

namespace platform::ml {

// The "scripted" kind: outputs given by the manifest, by a test's script, or both (the script's
// outputs win). Manifest parameters:
//
//   "scripted": { "outputs": { "logits": { "fill": -1.5 },
//                              "tokens": { "values": [1, 2, 3] },
//                              "count":  { "value": 3 } } }
//
// "fill" sets every element, "values" lists every element in row-major order, "value" gives a
// number or text feature. Each prediction answers fresh arrays. The arrays the manifest scripts
// may hold kMaxOutputBytes together: a few lines of manifest must not ask for gigabytes.
class ScriptedModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "scripted";
  static constexpr std::int64_t kMaxOutputBytes = std::int64_t{64} << 20;

  using Script = std::function<FeatureMap(const FeatureProvider& input)>;

  // The factory of the kind; with a script, the manifest need not give every output.
  static ModelFactory factory(Script script = {});

  FeatureMap predict(const FeatureProvider& input) const override;

 private:
  ScriptedModel(FeatureMap fixedOutputs, Script script);

  FeatureMap fixedOutputs_;
  Script script_;
};

// The "failing" kind: loads, and fails every prediction with ModelError (predictionFailed) and
// the manifest's message: "failing": { "message": "..." }.
class FailingModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "failing";
  static constexpr std::string_view kDefaultMessage = "The model failed to predict";

  static ModelFactory factory();

  explicit FailingModel(std::string message) : message_(std::move(message)) {}
  FeatureMap predict(const FeatureProvider& input) const override;

 private:
  std::string message_;
};

}  // namespace platform::ml
