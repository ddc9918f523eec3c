#pragma once

namespace platform::ml {

// Which processors a model may run on. The runtime records the choice and computes on the CPU.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  // Threads a network model computes on. 0: up to every hardware thread, the model choosing
  // how many as the machine's load allows; a positive count is used as it is.
  int computeThreads = 0;
};

// Options of one prediction; none are settable yet.
struct PredictionOptions {};

}  // namespace platform::ml
