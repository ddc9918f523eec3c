/*
 * Turns the text of a model folder's "model.json" into a ModelManifest. The format name and
 * version are checked first, then the kind, the input and output feature lists, string metadata
 * and the kind's own parameter object. Every structural problem is raised inside as a JsonError
 * and rewrapped once at the end as ModelError invalidManifest, prefixed with the manifest's path.
 * A wrong format or version is thrown directly as unsupportedModel; being a ModelError rather than
 * a JsonError, it passes the catch unchanged.
 */
#include "platform/ml/ModelManifest.h"

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

namespace {

std::int64_t requireShapeEntry(const nlohmann::json& value, const std::string& where) {
  // Zero is accepted, so a declared dimension may be empty; a fraction, a string or a negative
  // number such as -1 is refused.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    throw JsonError(where + ": expected a non-negative whole number");
  }
  return value.get<std::int64_t>();
}

FeatureDescription readFeature(const nlohmann::json& value, const std::string& where) {
  const json::ObjectReader reader(value, where);
  // Any key outside these five is an error, so a misspelt key fails instead of being silently
  // ignored.
  reader.rejectUnknownKeys({"name", "type", "dataType", "shape", "optional"});
  FeatureDescription feature;
  feature.name = reader.requireString("name");
  if (feature.name.empty()) throw JsonError(reader.pathOf("name") + ": expected a name");
  const std::string type = reader.requireString("type");
  const auto featureType = featureTypeNamed(type);
  // A name that maps to FeatureType::invalid is refused just like a name that maps to nothing.
  if (!featureType || *featureType == FeatureType::invalid) {
    throw JsonError(reader.pathOf("type") + ": unknown feature type \"" + type + "\"");
  }
  feature.type = *featureType;
  feature.isOptional = reader.optionalBool("optional").value_or(false);

  const bool hasShape = reader.has("shape");
  const bool hasDataType = reader.has("dataType");
  // Only multi-array features may carry a shape or data type; on any other type either key is an
  // error.
  if (feature.type != FeatureType::multiArray) {
    if (hasShape || hasDataType) {
      throw JsonError(where + ": only multi-array features have a shape and a data type");
    }
    return feature;
  }
  // Giving exactly one of shape and dataType is an error; giving neither leaves the feature with
  // no multiArrayConstraint at all.
  if (hasShape != hasDataType) {
    throw JsonError(where + ": a multi-array constraint needs both \"shape\" and \"dataType\"");
  }
  if (!hasShape) return feature;
  const std::string dataTypeText = reader.requireString("dataType");
  const auto dataType = dataTypeNamed(dataTypeText);
  if (!dataType) {
    throw JsonError(reader.pathOf("dataType") + ": unknown data type \"" + dataTypeText + "\"");
  }
  MultiArrayConstraint constraint;
  constraint.dataType = *dataType;
  const auto& shape = reader.requireArray("shape");
  // An empty shape is refused here, in line with MultiArray, which needs at least one dimension.
  if (shape.empty()) throw JsonError(reader.pathOf("shape") + ": expected at least one dimension");
  for (std::size_t i = 0; i < shape.size(); ++i) {
    constraint.shape.push_back(
        requireShapeEntry(shape[i], fmt::format("{}[{}]", reader.pathOf("shape"), i)));
  }
  feature.multiArrayConstraint = std::move(constraint);
  return feature;
}

std::map<std::string, FeatureDescription> readFeatures(const json::ObjectReader& root,
                                                       std::string_view key) {
  std::map<std::string, FeatureDescription> features;
  const auto& list = root.requireArray(key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto feature = readFeature(list[i], fmt::format("{}[{}]", root.pathOf(key), i));
    const std::string name = feature.name;
    // emplace refuses an existing key, so a name declared twice is reported instead of the second
    // silently replacing the first. The map is ordered by name, not by position in the manifest.
    if (!features.emplace(name, std::move(feature)).second) {
      throw JsonError(
          fmt::format("{}[{}]: the feature \"{}\" is declared twice", root.pathOf(key), i, name));
    }
  }
  return features;
}

}  // namespace

ModelManifest ModelManifest::parse(std::string_view text, const std::filesystem::path& folder) {
  // Every error message names this path rather than the folder alone.
  const std::string where = (folder / kFileName).string();
  try {
    const nlohmann::json document = json::parse(text);
    const json::ObjectReader root(document);
    const std::string format = root.requireString("format");
    // The format is checked before anything else, so a JSON file of some other format reports
    // unsupportedModel instead of a list of unknown keys.
    if (format != kFormat) {
      throw ModelError(ModelError::Code::unsupportedModel,
                       fmt::format("{}: the format \"{}\" is not \"{}\"", where, format, kFormat));
    }
    const std::int64_t version = root.requireInteger("formatVersion");
    if (version != kFormatVersion) {
      throw ModelError(ModelError::Code::unsupportedModel,
                       fmt::format("{}: format version {} is not supported (expected {})", where,
                                   version, kFormatVersion));
    }

    ModelManifest manifest;
    manifest.folder = folder;
    manifest.kind = root.requireString("kind");
    // An empty kind is a JsonError and so ends up as invalidManifest, not unsupportedModel.
    if (manifest.kind.empty()) throw JsonError("kind: expected a model kind");
    // The kind's own name is allowed as one extra top-level key, so a "scripted" object passes
    // only when the kind is "scripted".
    root.rejectUnknownKeys({"format", "formatVersion", "kind", "inputs", "outputs", "metadata",
                            std::string_view(manifest.kind)});
    manifest.description.inputDescriptionsByName = readFeatures(root, "inputs");
    manifest.description.outputDescriptionsByName = readFeatures(root, "outputs");
    if (root.has("metadata")) {
      const auto metadata = root.requireObject("metadata");
      for (const auto& [key, value] : metadata.value().items()) {
        // Each metadata value must be a string; any other JSON type makes requireString throw a
        // JsonError.
        manifest.description.metadata.emplace(key, metadata.requireString(key));
      }
    }
    if (root.has(manifest.kind)) {
      // When the kind has no object of its own, parameters keeps its default null value.
      manifest.parameters = root.requireObject(manifest.kind).value();
    }
    return manifest;
  } catch (const JsonError& error) {
    throw ModelError(ModelError::Code::invalidManifest, fmt::format("{}: {}", where, error.what()));
  }
}

}  // namespace platform::ml
