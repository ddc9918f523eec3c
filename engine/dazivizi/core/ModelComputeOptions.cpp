/*
 * Picks the compute units of the four models from the caller's choices and the machine's
 * environment.
 */
#include "engine/dazivizi/core/ModelComputeOptions.h"

#include "engine/dazivizi/utilities/EngineExtensions.h"

namespace dazivizi {

using platform::ml::ComputeUnits;

ComputeEnvironment ComputeEnvironment::current() {
  // With the flag fixed true, the default environment turns an absent audio encoder choice off a
  // simulator into cpuAndNeuralEngine.
  return {.isRunningOnSimulator = dazivizi::isRunningOnSimulator(),
          .isSystemGeneration14OrLater = true};
}

ModelComputeOptions::ModelComputeOptions(ComputeUnits melCompute,
                                         std::optional<ComputeUnits> audioEncoderCompute,
                                         ComputeUnits textDecoderCompute,
                                         ComputeUnits prefillCompute,
                                         ComputeEnvironment environment) {
  // Checked first: on a simulator every argument is ignored, an explicit audio encoder choice
  // included.
  if (environment.isRunningOnSimulator) {
    this->melCompute = ComputeUnits::cpuOnly;
    this->audioEncoderCompute = ComputeUnits::cpuOnly;
    this->textDecoderCompute = ComputeUnits::cpuOnly;
    this->prefillCompute = ComputeUnits::cpuOnly;
    return;
  }
  this->melCompute = melCompute;
  // Example: an explicit cpuOnly is kept; nullopt with the flag false becomes cpuAndGPU.
  this->audioEncoderCompute = audioEncoderCompute.value_or(environment.isSystemGeneration14OrLater
                                                               ? ComputeUnits::cpuAndNeuralEngine
                                                               : ComputeUnits::cpuAndGPU);
  this->textDecoderCompute = textDecoderCompute;
  this->prefillCompute = prefillCompute;
}

}  // namespace dazivizi
