#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/ShapedArray.h"

namespace dazivizi {

// The input of the mel-spectrogram model: one array per input feature, under the feature's name.
class MelSpectrogramInput : public platform::ml::FeatureProvider {
 public:
  explicit MelSpectrogramInput(platform::ml::MultiArray audio);
  // From typed arrays: single-precision floats for the float features, 32-bit integers for
  // token ids, lengths, tasks and languages.
  explicit MelSpectrogramInput(const platform::ml::ShapedArray<float>& audio);

  virtual const platform::ml::MultiArray& audio() const { return audio_; }
  virtual void set_audio(platform::ml::MultiArray value) { audio_ = std::move(value); }

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

 private:
  platform::ml::MultiArray audio_;
};

// The output of the mel-spectrogram model: reads the named arrays of a prediction, asking the
// provider again on every call.
class MelSpectrogramOutput : public platform::ml::FeatureProvider {
 public:
  explicit MelSpectrogramOutput(std::shared_ptr<const platform::ml::FeatureProvider> features);
  // A dictionary-backed provider holding the given arrays.
  explicit MelSpectrogramOutput(platform::ml::MultiArray melspectrogram_features);

  // "melspectrogram_features"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray melspectrogramFeatures() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> melspectrogram_featuresShapedArray() const;

  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider->featureValue(name);
  }

  const std::shared_ptr<const platform::ml::FeatureProvider> provider;
};

}  // namespace dazivizi
