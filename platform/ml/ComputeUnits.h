#pragma once

namespace platform::ml {

// Which processors a model may run on. The runtime records the choice and computes on the CPU.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  // Threads a network model may compute on; 0 means every hardware thread.
  int computeThreads = 0;
};

// Options of one prediction; none are settable yet.
struct PredictionOptions {};

}  // namespace platform::ml
