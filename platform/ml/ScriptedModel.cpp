/*
 * Implements the scripted and failing model kinds. The scripted factory reads the manifest's fixed
 * outputs once at load, checking their names, types and total byte cap. Each prediction runs the
 * test's script, if one is given, and adds fresh copies of any fixed outputs the script did not
 * answer. The failing factory reads only a message, and every prediction throws it. JSON errors
 * raised while loading become invalidManifest errors prefixed with the manifest's path.
 */
#include "platform/ml/ScriptedModel.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

namespace {

// Builds an array of the declared shape and type from "fill" or, without it, from a required
// "values" list whose length must equal the element count: shape [2, 3] needs six numbers. When
// both keys are given, "fill" wins and "values" is ignored.
FeatureValue multiArrayOutput(const FeatureDescription& feature,
                              const json::ObjectReader& declared) {
  if (!feature.multiArrayConstraint) {
    throw JsonError(declared.pathOf("") + " the output has no declared shape to fill");
  }
  MultiArray array(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
  if (declared.has("fill")) {
    const double value = declared.requireNumber("fill");
    for (std::int64_t i = 0; i < array.count(); ++i) array.setDoubleValue(i, value);
  } else {
    const auto& values = declared.requireArray("values");
    if (static_cast<std::int64_t>(values.size()) != array.count()) {
      throw JsonError(fmt::format("{}: {} values for an array of shape {}",
                                  declared.pathOf("values"), values.size(),
                                  array.shapeDescription()));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i].is_number()) {
        throw JsonError(fmt::format("{}[{}]: expected a number", declared.pathOf("values"), i));
      }
      array.setDoubleValue(static_cast<std::int64_t>(i), values[i].get<double>());
    }
  }
  return FeatureValue(std::move(array));
}

// Only int64, double and string features can be scripted; an int64 feature requires an integer
// value, while a double accepts any number.
FeatureValue scalarOutput(const FeatureDescription& feature, const json::ObjectReader& declared) {
  switch (feature.type) {
    case FeatureType::int64:
      return FeatureValue(declared.requireInteger("value"));
    case FeatureType::doubleValue:
      return FeatureValue(declared.requireNumber("value"));
    case FeatureType::string:
      return FeatureValue(declared.requireString("value"));
    default:
      throw JsonError(declared.pathOf("value") + ": a " +
                      std::string(featureTypeName(feature.type)) + " feature cannot be scripted");
  }
}

// Refuses the scripted arrays before any is made when together they pass the cap.
void checkOutputBytes(const std::map<std::string, FeatureDescription>& declared,
                      const json::ObjectReader& scripted) {
  // Sums the bytes of the scripted array outputs; names that are undeclared or have no shape are
  // skipped here and left to readFixedOutputs to refuse.
  std::int64_t total = 0;
  for (const auto& [name, value] : scripted.value().items()) {
    const auto feature = declared.find(name);
    if (feature == declared.end() || !feature->second.multiArrayConstraint) continue;
    const auto& constraint = *feature->second.multiArrayConstraint;
    // Starts at the element size and multiplies in each dimension; a 2-byte element type with
    // shape [1, 51865] needs 2 × 51865 = 103730 bytes.
    std::int64_t bytes = static_cast<std::int64_t>(elementSize(constraint.dataType));
    for (const std::int64_t dimension : constraint.shape) {
      // The room left under the cap bounds the product, so it never overflows.
      if (dimension > 0 && bytes > (ScriptedModel::kMaxOutputBytes - total) / dimension) {
        throw JsonError(fmt::format("{}: the scripted outputs need more than {} bytes",
                                    scripted.pathOf(name), ScriptedModel::kMaxOutputBytes));
      }
      // Negative dimensions count as 0, so they never shrink the total or flip its sign.
      bytes *= std::max<std::int64_t>(dimension, 0);
    }
    // The total accumulates across outputs, so the cap limits all of them together rather than
    // each one.
    total += bytes;
  }
}

// Returns the manifest's fixed outputs. Without a script, every non-optional declared output must
// be scripted; with a script, the script may answer the rest. The byte check runs before any array
// is built.
FeatureMap readFixedOutputs(const ModelManifest& manifest, bool hasScript) {
  FeatureMap outputs;
  const auto& declared = manifest.description.outputDescriptionsByName;
  if (manifest.parameters.is_object()) {
    const json::ObjectReader parameters(manifest.parameters, std::string(ScriptedModel::kKind));
    parameters.rejectUnknownKeys({"outputs"});
    if (parameters.has("outputs")) {
      const auto scripted = parameters.requireObject("outputs");
      checkOutputBytes(declared, scripted);
      for (const auto& [name, value] : scripted.value().items()) {
        const auto feature = declared.find(name);
        if (feature == declared.end()) {
          throw JsonError(scripted.pathOf(name) + ": no output of this name is declared");
        }
        // From here on, declared names this output's JSON object and shadows the map of declared
        // outputs for the rest of the loop body.
        const auto declared = scripted.requireObject(name);
        // The declared feature type, not the JSON, picks the form: arrays take "fill" or "values",
        // every other type takes "value".
        if (feature->second.type == FeatureType::multiArray) {
          declared.rejectUnknownKeys({"fill", "values"});
          outputs.emplace(name, multiArrayOutput(feature->second, declared));
        } else {
          declared.rejectUnknownKeys({"value"});
          outputs.emplace(name, scalarOutput(feature->second, declared));
        }
      }
    }
  }
  if (!hasScript) {
    for (const auto& [name, feature] : declared) {
      if (!feature.isOptional && !outputs.contains(name)) {
        throw JsonError(fmt::format("{}.outputs: the output \"{}\" is not scripted",
                                    ScriptedModel::kKind, name));
      }
    }
  }
  return outputs;
}

// Clones arrays so each prediction hands out its own array; non-array values are returned as they
// are.
FeatureValue freshCopy(const FeatureValue& value) {
  if (const auto* array = value.multiArrayValue()) return FeatureValue(array->clone());
  return value;
}

}  // namespace

ScriptedModel::ScriptedModel(FeatureMap fixedOutputs, Script script)
    : fixedOutputs_(std::move(fixedOutputs)), script_(std::move(script)) {}

ModelFactory ScriptedModel::factory(Script script) {
  // The script is captured by value and shared by every model this factory makes; a JsonError or
  // ModelError from reading the outputs becomes invalidManifest with the manifest path.
  return [script](const ModelManifest& manifest,
                  const ModelConfiguration&) -> std::shared_ptr<const ModelImplementation> {
    const std::string where = (manifest.folder / ModelManifest::kFileName).string();
    try {
      // Uses new because the constructor is private, and make_shared cannot reach it.
      return std::shared_ptr<const ModelImplementation>(
          new ScriptedModel(readFixedOutputs(manifest, static_cast<bool>(script)), script));
    } catch (const JsonError& error) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: {}", where, error.what()));
    } catch (const ModelError& error) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: {}", where, error.what()));
    }
  };
}

FeatureMap ScriptedModel::predict(const FeatureProvider& input) const {
  // Script outputs come first and win; fixed outputs fill in only the names the script left out.
  FeatureMap outputs = script_ ? script_(input) : FeatureMap{};
  for (const auto& [name, value] : fixedOutputs_) {
    if (!outputs.contains(name)) outputs.emplace(name, freshCopy(value));
  }
  return outputs;
}

ModelFactory FailingModel::factory() {
  return [](const ModelManifest& manifest,
            const ModelConfiguration&) -> std::shared_ptr<const ModelImplementation> {
    // Parameters that are not an object leave the default message; an unknown key or a non-string
    // message fails the load as invalidManifest.
    std::string message(kDefaultMessage);
    if (manifest.parameters.is_object()) {
      try {
        const json::ObjectReader parameters(manifest.parameters, std::string(kKind));
        parameters.rejectUnknownKeys({"message"});
        message = parameters.optionalString("message").value_or(message);
      } catch (const JsonError& error) {
        throw ModelError(
            ModelError::Code::invalidManifest,
            fmt::format("{}: {}", (manifest.folder / ModelManifest::kFileName).string(),
                        error.what()));
      }
    }
    return std::make_shared<const FailingModel>(std::move(message));
  };
}

FeatureMap FailingModel::predict(const FeatureProvider&) const {
  // Throws on every call, whatever the input.
  throw ModelError(ModelError::Code::predictionFailed, message_);
}

}  // namespace platform::ml
