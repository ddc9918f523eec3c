#pragma once

#include <optional>

#include "platform/ml/ComputeUnits.h"

namespace dazivizi {

// What the compute-unit defaults depend on. current() describes this machine.
struct ComputeEnvironment {
  bool isRunningOnSimulator = false;
  // Whether the system's audio encoder runs best on the neural engine rather than the GPU. The
  // runtime computes every model on the CPU whatever the units say, so current() answers yes
  // and only the recorded choice differs.
  bool isSystemGeneration14OrLater = true;

  static ComputeEnvironment current();
};

// Which compute units each of the four models runs on.
struct ModelComputeOptions {
  platform::ml::ComputeUnits melCompute;
  platform::ml::ComputeUnits audioEncoderCompute;
  platform::ml::ComputeUnits textDecoderCompute;
  platform::ml::ComputeUnits prefillCompute;

  // On a simulator all four become cpuOnly. Otherwise the arguments are kept, and an absent
  // audio encoder choice becomes cpuAndNeuralEngine on systems of the 14 generation or later,
  // else cpuAndGPU.
  explicit ModelComputeOptions(
      platform::ml::ComputeUnits melCompute = platform::ml::ComputeUnits::cpuAndGPU,
      std::optional<platform::ml::ComputeUnits> audioEncoderCompute = std::nullopt,
      platform::ml::ComputeUnits textDecoderCompute =
          platform::ml::ComputeUnits::cpuAndNeuralEngine,
      platform::ml::ComputeUnits prefillCompute = platform::ml::ComputeUnits::cpuOnly,
      ComputeEnvironment environment = ComputeEnvironment::current());

  friend bool operator==(const ModelComputeOptions&, const ModelComputeOptions&) = default;
};

}  // namespace dazivizi
