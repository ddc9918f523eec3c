#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/FeatureDescription.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelKinds.h"

namespace platform::ml {

// A loaded model: a folder "<Name>.mlmodelc" holding our manifest "model.json", computed by the
// built-in implementation its manifest names. Prediction is thread-safe, and checks both the
// input and what the implementation answers against the model's description.
class Model {
 public:
  static constexpr std::string_view kCompiledExtension = ".mlmodelc";

  // A manifest describes a model; it holds no weights, so a few hundred KB is plenty.
  static constexpr std::size_t kMaxManifestBytes = 512 << 10;

  // Throws ModelError: modelNotFound when nothing is at `url`; unsupportedModel for a folder
  // that is not one of ours (a real compiled model included), names an unknown kind, or needs
  // more memory than there is; invalidManifest for a malformed manifest or one larger than
  // kMaxManifestBytes.
  static std::shared_ptr<const Model> load(const std::filesystem::path& url,
                                           const ModelConfiguration& configuration = {},
                                           const ModelKinds& kinds = ModelKinds::standard());

  const std::filesystem::path& url() const { return url_; }
  const std::string& kind() const { return kind_; }
  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }

  // Throws ModelError (featureMismatch) for an input or output that does not fit the
  // description; an implementation's own failures pass through unchanged.
  std::shared_ptr<const FeatureProvider> prediction(const FeatureProvider& input,
                                                    const PredictionOptions& options = {}) const;

 private:
  static std::shared_ptr<const Model> loadChecked(const std::filesystem::path& url,
                                                  const ModelConfiguration& configuration,
                                                  const ModelKinds& kinds);
  Model(std::filesystem::path url, std::string kind, ModelDescription description,
        ModelConfiguration configuration,
        std::shared_ptr<const ModelImplementation> implementation);

  std::filesystem::path url_;
  std::string kind_;
  ModelDescription description_;
  ModelConfiguration configuration_;
  std::shared_ptr<const ModelImplementation> implementation_;
};

}  // namespace platform::ml
