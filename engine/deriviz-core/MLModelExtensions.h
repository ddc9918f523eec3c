#pragma once

#include <memory>
#include <string_view>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"

namespace deriviz {

// One prediction of `model`, made on the calling thread (engine calls run off the main thread).
// The model's errors reach the caller unchanged; a failure is never an empty result.
std::shared_ptr<const platform::ml::FeatureProvider> asyncPrediction(
    const platform::ml::Model& model, const platform::ml::FeatureProvider& input,
    const platform::ml::PredictionOptions& options = {});

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other raw value.
std::string_view description(platform::ml::ComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other raw value.
std::string_view displayName(platform::ml::ComputeUnits units);

}  // namespace deriviz
