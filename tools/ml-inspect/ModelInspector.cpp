/*
 * Builds a text report of a compiled model: its configuration and declared features, then
 * optionally the outputs of one prediction. inspect loads the model, prints its description and,
 * when asked, passes the input from zeroInput to the prediction and the result to printOutputs.
 * Only ModelError is caught there; it becomes exit status 1, with the message written to the error
 * stream.
 */
#include "tools/ml-inspect/ModelInspector.h"

#include <algorithm>

#include "engine/deriviz-core/MLModelExtensions.h"
#include "platform/ml/ModelError.h"

namespace platform::ml::inspect {

namespace {

// Caps how many leading values of a multi-array output are printed, so an array of 20 values
// prints 8 and then ", ... 20 values".
constexpr std::int64_t kShownValues = 8;

// Writes one indented line per feature; the data type and shape are appended only when a
// multi-array constraint exists, so scalar features show just name and type.
void printFeature(const FeatureDescription& feature, std::ostream& out) {
  out << "  " << feature.name << ": " << featureTypeName(feature.type);
  if (feature.multiArrayConstraint) {
    out << ' ' << dataTypeName(feature.multiArrayConstraint->dataType) << ' '
        << describeShape(feature.multiArrayConstraint->shape);
  }
  if (feature.isOptional) out << " (optional)";
  out << '\n';
}

}  // namespace

void printDescription(const Model& model, std::ostream& out) {
  const auto& description = model.modelDescription();
  out << "model: " << model.url().string() << '\n';
  out << "kind: " << model.kind() << '\n';
  out << "compute units: " << deriviz::description(model.configuration().computeUnits) << '\n';
  for (const auto& [key, value] : description.metadata)
    out << "metadata " << key << ": " << value << '\n';
  out << "inputs:\n";
  for (const auto& [name, feature] : description.inputDescriptionsByName)
    printFeature(feature, out);
  out << "outputs:\n";
  for (const auto& [name, feature] : description.outputDescriptionsByName)
    printFeature(feature, out);
}

DictionaryFeatureProvider zeroInput(const ModelDescription& description) {
  DictionaryFeatureProvider input;
  for (const auto& [name, feature] : description.inputDescriptionsByName) {
    switch (feature.type) {
      case FeatureType::int64:
        input.set(name, FeatureValue(std::int64_t{0}));
        break;
      case FeatureType::doubleValue:
        input.set(name, FeatureValue(0.0));
        break;
      case FeatureType::string:
        input.set(name, FeatureValue(std::string()));
        break;
      case FeatureType::multiArray:
        // A multi-array needs a shape to be built, so this input is rejected without a constraint
        // even when it is optional.
        if (!feature.multiArrayConstraint) {
          throw ModelError(ModelError::Code::featureMismatch,
                           "The input \"" + name + "\" declares no shape to fill");
        }
        input.set(name, FeatureValue(MultiArray(feature.multiArrayConstraint->shape,
                                                feature.multiArrayConstraint->dataType)));
        break;
      // Inputs of any other type are left out of the provider when optional and rejected when
      // required.
      default:
        if (!feature.isOptional) {
          throw ModelError(ModelError::Code::featureMismatch,
                           "The input \"" + name + "\" is of a type this tool cannot make");
        }
    }
  }
  return input;
}

void printOutputs(const FeatureProvider& outputs, std::ostream& out) {
  out << "prediction:\n";
  for (const auto& name : outputs.featureNames()) {
    const auto value = outputs.featureValue(name);
    if (!value) continue;
    out << "  " << name << ": ";
    // The kinds are tried in the order multi-array, int64, double, string, and the first one the
    // value holds decides the format.
    if (const MultiArray* array = value->multiArrayValue()) {
      out << dataTypeName(array->dataType()) << ' ' << array->shapeDescription() << " [";
      // min keeps the loop inside arrays that hold fewer than kShownValues elements.
      const std::int64_t shown = std::min(array->count(), kShownValues);
      for (std::int64_t i = 0; i < shown; ++i) out << (i > 0 ? ", " : "") << array->doubleValue(i);
      if (array->count() > shown) out << ", ... " << array->count() << " values";
      out << "]\n";
    } else if (const auto number = value->int64Value()) {
      out << *number << '\n';
    } else if (const auto real = value->doubleValue()) {
      out << *real << '\n';
    } else if (const auto* text = value->stringValue()) {
      out << '"' << *text << "\"\n";
    }
  }
}

int inspect(const std::filesystem::path& folder, ComputeUnits computeUnits, bool predict,
            std::ostream& out, std::ostream& err) {
  try {
    const auto model = Model::load(folder, {.computeUnits = computeUnits});
    printDescription(*model, out);
    if (predict) {
      // zeroInput can throw before the prediction runs; either failure reaches the same catch
      // after the description has already been written to out.
      const auto outputs = model->prediction(zeroInput(model->modelDescription()));
      printOutputs(*outputs, out);
    }
    return 0;
  } catch (const ModelError& error) {
    err << "error: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace platform::ml::inspect
