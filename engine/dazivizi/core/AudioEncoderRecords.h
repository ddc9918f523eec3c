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

// The input of the audio encoder: one array per input feature, under the feature's name.
class AudioEncoderInput : public platform::ml::FeatureProvider {
 public:
  explicit AudioEncoderInput(platform::ml::MultiArray melspectrogram_features);
  // From typed arrays: single-precision floats for the float features, 32-bit integers for
  // token ids, lengths, tasks and languages.
  explicit AudioEncoderInput(const platform::ml::ShapedArray<float>& melspectrogram_features);

  virtual const platform::ml::MultiArray& melspectrogram_features() const {
    return melspectrogram_features_;
  }
  virtual void set_melspectrogram_features(platform::ml::MultiArray value) {
    melspectrogram_features_ = std::move(value);
  }

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

 private:
  platform::ml::MultiArray melspectrogram_features_;
};

// The output of the audio encoder: reads the named arrays of a prediction, asking the provider
// again on every call.
class AudioEncoderOutput : public platform::ml::FeatureProvider {
 public:
  explicit AudioEncoderOutput(std::shared_ptr<const platform::ml::FeatureProvider> features);
  // A dictionary-backed provider holding the given arrays.
  explicit AudioEncoderOutput(platform::ml::MultiArray encoder_output_embeds);

  // "encoder_output_embeds"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray encoder_output_embeds() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> encoder_output_embedsShapedArray() const;

  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider->featureValue(name);
  }

  const std::shared_ptr<const platform::ml::FeatureProvider> provider;
};

}  // namespace dazivizi
