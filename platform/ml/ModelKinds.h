#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelManifest.h"

namespace platform::ml {

using FeatureMap = std::map<std::string, FeatureValue, std::less<>>;

// The built-in computation behind one loaded model.
class ModelImplementation {
 public:
  virtual ~ModelImplementation() = default;
  // The outputs for an input that has been checked against the model's description. Called
  // from any number of threads at once.
  virtual FeatureMap predict(const FeatureProvider& input) const = 0;
};

// Makes the implementation of one kind from a model's manifest; throws ModelError for
// parameters it cannot use.
using ModelFactory = std::function<std::shared_ptr<const ModelImplementation>(
    const ModelManifest& manifest, const ModelConfiguration& configuration)>;

// The kinds a load may name, by the manifest's "kind".
class ModelKinds {
 public:
  // "scripted" (outputs from the manifest), "failing", "logMelSpectrogram" (the real log-mel
  // front end), "scriptedEncoder" (stand-in encoder embeddings for tests), the stateless
  // scripted decoder and prefill kinds "scriptedDecoder" and "scriptedPrefill", and the
  // networks "whisper-encoder" and "whisper-decoder".
  static ModelKinds standard();

  void add(std::string kind, ModelFactory factory);
  const ModelFactory* find(std::string_view kind) const;

 private:
  std::map<std::string, ModelFactory, std::less<>> factories_;
};

}  // namespace platform::ml
