// Prints a model folder's declared features and the outputs of one prediction over zeroed
// inputs:  quorvane-ml-inspect [--compute-units cpuOnly|cpuAndGPU|all|cpuAndNeuralEngine]
//                              [--no-predict] <Name>.mlmodelc
#include <iostream>
#include <optional>
#include <string_view>

#include "engine/deriviz-core/MLModelExtensions.h"
#include "tools/ml-inspect/ModelInspector.h"

namespace {

// The compute units whose description is `name`.
std::optional<platform::ml::ComputeUnits> computeUnitsNamed(std::string_view name) {
  using platform::ml::ComputeUnits;
  // Tries each of the four compute-unit values and returns the one whose description string equals
  // the argument, so the accepted spellings are whatever deriviz::description yields.
  for (auto units : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all,
                     ComputeUnits::cpuAndNeuralEngine}) {
    if (deriviz::description(units) == name) return units;
  }
  return std::nullopt;
}

// Status 2 separates a malformed command line from the status 1 that inspect returns for a model
// error.
int usage() {
  std::cerr << "usage: quorvane-ml-inspect [--compute-units cpuOnly|cpuAndGPU|all|"
               "cpuAndNeuralEngine] [--no-predict] <Name>.mlmodelc\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto computeUnits = platform::ml::ComputeUnits::all;
  bool predict = true;
  std::optional<std::string_view> folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--no-predict") {
      predict = false;
    } else if (argument == "--compute-units" && i + 1 < argc) {
      const auto units = computeUnitsNamed(argv[++i]);
      if (!units) return usage();
      computeUnits = *units;
    } else if (!argument.starts_with("--") && !folder) {
      folder = argument;
    } else {
      return usage();
    }
  }
  if (!folder) return usage();
  return platform::ml::inspect::inspect(*folder, computeUnits, predict, std::cout, std::cerr);
}
