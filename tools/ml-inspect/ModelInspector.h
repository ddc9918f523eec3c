#pragma once

#include <filesystem>
#include <ostream>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"

namespace platform::ml::inspect {

// Writes the model's kind, compute units, metadata and declared inputs and outputs.
void printDescription(const Model& model, std::ostream& out);

// An input with every declared feature present and zeroed. Throws ModelError for a multi-array
// input that declares no shape, since nothing says how to make it.
DictionaryFeatureProvider zeroInput(const ModelDescription& description);

// Writes each output of a prediction: type, shape and its first values.
void printOutputs(const FeatureProvider& outputs, std::ostream& out);

// Loads the folder, prints its description and, with `predict`, the outputs of one prediction
// over a zeroed input. Answers the process exit status; errors are written to `err`.
int inspect(const std::filesystem::path& folder, ComputeUnits computeUnits, bool predict,
            std::ostream& out, std::ostream& err);

}  // namespace platform::ml::inspect
