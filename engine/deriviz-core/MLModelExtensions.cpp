/*
 * Small helpers around the platform ML types: a prediction that forwards straight to the model
 * with the given options, and two switches that name a compute-units value for logs and for
 * display.
 */
#include "engine/deriviz-core/MLModelExtensions.h"

namespace deriviz {

using platform::ml::ComputeUnits;

std::shared_ptr<const platform::ml::FeatureProvider> asyncPrediction(
    const platform::ml::Model& model, const platform::ml::FeatureProvider& input,
    const platform::ml::PredictionOptions& options) {
  return model.prediction(input, options);
}

std::string_view description(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly:
      return "cpuOnly";
    case ComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case ComputeUnits::all:
      return "all";
    case ComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  // Reached only by a raw value outside the four enumerators.
  return "unknown";
}

std::string_view displayName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly:
      return "CPU";
    case ComputeUnits::cpuAndGPU:
      return "GPU";
    case ComputeUnits::all:
      return "All";
    case ComputeUnits::cpuAndNeuralEngine:
      return "Neural Engine";
  }
  return "Unknown";
}

}  // namespace deriviz
