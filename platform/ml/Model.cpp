/*
 * Loads compiled model folders and runs predictions, checking the values that go in and the values
 * that come out. load wraps loadChecked and turns running out of memory into a ModelError.
 * loadChecked checks the folder, its extension and its manifest file, parses the manifest, and
 * hands it to the factory registered for its kind. prediction checks each declared input against
 * its description and then calls the implementation. Every answered output must then be declared
 * and must match, and every required output must be present. The outputs are returned in an
 * OutputProvider that owns them.
 */
#include "platform/ml/Model.h"

#include <cerrno>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "platform/foundation/AtomicFile.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

namespace {

std::string readManifest(const std::filesystem::path& file) {
  try {
    // A missing file is raised as a system_error with ENOENT, so the catch reports it the same way
    // as any read failure.
    if (auto contents = readFileIfExists(file, Model::kMaxManifestBytes)) return *contents;
    throw std::system_error(ENOENT, std::generic_category(), "no such file");
  } catch (const std::system_error& error) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: cannot be read ({})", file.string(), error.what()));
  }
}

// Whether `value` is what `feature` declares; the reason when it is not.
std::optional<std::string> mismatch(const FeatureDescription& feature, const FeatureValue& value) {
  // The kind is checked first. After that, a value that is not a multi-array, or a feature without
  // an array constraint, passes.
  if (value.type() != feature.type) {
    return fmt::format("is a {} value, not {}", featureTypeName(value.type()),
                       featureTypeName(feature.type));
  }
  const MultiArray* array = value.multiArrayValue();
  if (array == nullptr || !feature.multiArrayConstraint) return std::nullopt;
  const auto& constraint = *feature.multiArrayConstraint;
  if (array->dataType() != constraint.dataType) {
    return fmt::format("holds {} elements, not {}", dataTypeName(array->dataType()),
                       dataTypeName(constraint.dataType));
  }
  // Shapes must match exactly, dimension by dimension.
  if (array->shape() != constraint.shape) {
    return fmt::format("has the shape {}, not {}", array->shapeDescription(),
                       describeShape(constraint.shape));
  }
  return std::nullopt;
}

// Owns the answered outputs. featureValue hands back a FeatureValue copied from the map.
class OutputProvider final : public FeatureProvider {
 public:
  explicit OutputProvider(FeatureMap features) : features_(std::move(features)) {}
  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
  }
  std::optional<FeatureValue> featureValue(std::string_view name) const override {
    const auto found = features_.find(name);
    if (found == features_.end()) return std::nullopt;
    return found->second;
  }

 private:
  FeatureMap features_;
};

}  // namespace

Model::Model(std::filesystem::path url, std::string kind, ModelDescription description,
             ModelConfiguration configuration,
             std::shared_ptr<const ModelImplementation> implementation)
    : url_(std::move(url)),
      kind_(std::move(kind)),
      description_(std::move(description)),
      configuration_(configuration),
      implementation_(std::move(implementation)) {}

std::shared_ptr<const Model> Model::load(const std::filesystem::path& url,
                                         const ModelConfiguration& configuration,
                                         const ModelKinds& kinds) {
  try {
    return loadChecked(url, configuration, kinds);
  } catch (const std::bad_alloc&) {
    throw ModelError(ModelError::Code::unsupportedModel,
                     fmt::format("{}: there is not enough memory to load the model", url.string()));
  }
}

std::shared_ptr<const Model> Model::loadChecked(const std::filesystem::path& url,
                                                const ModelConfiguration& configuration,
                                                const ModelKinds& kinds) {
  // The error_code overload keeps a failing status call from throwing; such a failure is then
  // reported as modelNotFound.
  std::error_code error;
  const auto status = std::filesystem::status(url, error);
  if (!std::filesystem::exists(status)) {
    throw ModelError(ModelError::Code::modelNotFound, fmt::format("No model at {}", url.string()));
  }
  // "X.mlmodelc/" names the same folder as "X.mlmodelc".
  const auto& named = url.has_filename() ? url : url.parent_path();
  if (!std::filesystem::is_directory(status) || named.extension() != kCompiledExtension) {
    throw ModelError(ModelError::Code::unsupportedModel,
                     fmt::format("{} is not a compiled model folder (<Name>{})", url.string(),
                                 kCompiledExtension));
  }
  const auto manifestFile = url / ModelManifest::kFileName;
  if (!std::filesystem::is_regular_file(manifestFile, error)) {
    throw ModelError(ModelError::Code::unsupportedModel,
                     fmt::format("{} holds no {}: this runtime loads only models described by "
                                 "its own manifest",
                                 url.string(), ModelManifest::kFileName));
  }
  ModelManifest manifest = ModelManifest::parse(readManifest(manifestFile), url);
  const ModelFactory* factory = kinds.find(manifest.kind);
  if (factory == nullptr) {
    throw ModelError(
        ModelError::Code::unsupportedModel,
        fmt::format("{}: unknown model kind \"{}\"", manifestFile.string(), manifest.kind));
  }
  // The factory may throw, for example the log-mel kind's invalidManifest refusals.
  auto implementation = (*factory)(manifest, configuration);
  return std::shared_ptr<const Model>(new Model(url, manifest.kind, std::move(manifest.description),
                                                configuration, std::move(implementation)));
}

std::shared_ptr<const FeatureProvider> Model::prediction(const FeatureProvider& input,
                                                         const PredictionOptions&) const {
  // Only declared inputs are checked. Extra inputs are ignored, and a missing optional input is
  // skipped.
  for (const auto& [name, feature] : description_.inputDescriptionsByName) {
    const auto value = input.featureValue(name);
    if (!value) {
      if (feature.isOptional) continue;
      throw ModelError(ModelError::Code::featureMismatch,
                       fmt::format("The input \"{}\" is required but not given", name));
    }
    if (const auto reason = mismatch(feature, *value)) {
      throw ModelError(ModelError::Code::featureMismatch,
                       fmt::format("The input \"{}\" {}", name, *reason));
    }
  }

  // The implementation receives the caller's whole provider, undeclared features included.
  FeatureMap outputs = implementation_->predict(input);

  for (const auto& [name, value] : outputs) {
    const auto feature = description_.outputDescriptionsByName.find(name);
    if (feature == description_.outputDescriptionsByName.end()) {
      throw ModelError(ModelError::Code::featureMismatch,
                       fmt::format("The model answered \"{}\", which it does not declare", name));
    }
    if (const auto reason = mismatch(feature->second, value)) {
      throw ModelError(ModelError::Code::featureMismatch,
                       fmt::format("The output \"{}\" {}", name, *reason));
    }
  }
  // Runs after every answered output has been checked, so a required output that was never
  // answered is reported here.
  for (const auto& [name, feature] : description_.outputDescriptionsByName) {
    if (!feature.isOptional && !outputs.contains(name)) {
      throw ModelError(ModelError::Code::featureMismatch,
                       fmt::format("The model did not answer its output \"{}\"", name));
    }
  }
  return std::make_shared<const OutputProvider>(std::move(outputs));
}

}  // namespace platform::ml
