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

// The input of the text decoder: one array per input feature, under the feature's name.
class TextDecoderInput : public platform::ml::FeatureProvider {
 public:
  TextDecoderInput(platform::ml::MultiArray input_ids, platform::ml::MultiArray cache_length,
                   platform::ml::MultiArray key_cache, platform::ml::MultiArray value_cache,
                   platform::ml::MultiArray kv_cache_update_mask,
                   platform::ml::MultiArray encoder_output_embeds,
                   platform::ml::MultiArray decoder_key_padding_mask);
  // From typed arrays: single-precision floats for the float features, 32-bit integers for
  // token ids, lengths, tasks and languages.
  TextDecoderInput(const platform::ml::ShapedArray<std::int32_t>& input_ids,
                   const platform::ml::ShapedArray<std::int32_t>& cache_length,
                   const platform::ml::ShapedArray<float>& key_cache,
                   const platform::ml::ShapedArray<float>& value_cache,
                   const platform::ml::ShapedArray<float>& kv_cache_update_mask,
                   const platform::ml::ShapedArray<float>& encoder_output_embeds,
                   const platform::ml::ShapedArray<float>& decoder_key_padding_mask);

  virtual const platform::ml::MultiArray& input_ids() const { return input_ids_; }
  virtual void set_input_ids(platform::ml::MultiArray value) { input_ids_ = std::move(value); }
  virtual const platform::ml::MultiArray& cache_length() const { return cache_length_; }
  virtual void set_cache_length(platform::ml::MultiArray value) {
    cache_length_ = std::move(value);
  }
  virtual const platform::ml::MultiArray& key_cache() const { return key_cache_; }
  virtual void set_key_cache(platform::ml::MultiArray value) { key_cache_ = std::move(value); }
  virtual const platform::ml::MultiArray& value_cache() const { return value_cache_; }
  virtual void set_value_cache(platform::ml::MultiArray value) { value_cache_ = std::move(value); }
  virtual const platform::ml::MultiArray& kv_cache_update_mask() const {
    return kv_cache_update_mask_;
  }
  virtual void set_kv_cache_update_mask(platform::ml::MultiArray value) {
    kv_cache_update_mask_ = std::move(value);
  }
  virtual const platform::ml::MultiArray& encoder_output_embeds() const {
    return encoder_output_embeds_;
  }
  virtual void set_encoder_output_embeds(platform::ml::MultiArray value) {
    encoder_output_embeds_ = std::move(value);
  }
  virtual const platform::ml::MultiArray& decoder_key_padding_mask() const {
    return decoder_key_padding_mask_;
  }
  virtual void set_decoder_key_padding_mask(platform::ml::MultiArray value) {
    decoder_key_padding_mask_ = std::move(value);
  }

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

 private:
  platform::ml::MultiArray input_ids_;
  platform::ml::MultiArray cache_length_;
  platform::ml::MultiArray key_cache_;
  platform::ml::MultiArray value_cache_;
  platform::ml::MultiArray kv_cache_update_mask_;
  platform::ml::MultiArray encoder_output_embeds_;
  platform::ml::MultiArray decoder_key_padding_mask_;
};

// The output of the text decoder: reads the named arrays of a prediction, asking the provider
// again on every call.
class TextDecoderOutput : public platform::ml::FeatureProvider {
 public:
  explicit TextDecoderOutput(std::shared_ptr<const platform::ml::FeatureProvider> features);
  // A dictionary-backed provider holding the given arrays.
  TextDecoderOutput(platform::ml::MultiArray logits, platform::ml::MultiArray key_cache_updates,
                    platform::ml::MultiArray value_cache_updates);

  // "logits"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray logits() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> logitsShapedArray() const;
  // "key_cache_updates"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray key_cache_updates() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> key_cache_updatesShapedArray() const;
  // "value_cache_updates"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray value_cache_updates() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> value_cache_updatesShapedArray() const;
  // "alignment_heads_weights", or none when the prediction has no such array.
  virtual std::optional<platform::ml::MultiArray> alignment_heads_weights() const;
  virtual std::optional<platform::ml::ShapedArray<platform::ml::Half>>
  alignment_heads_weightsShapedArray() const;

  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider->featureValue(name);
  }

  const std::shared_ptr<const platform::ml::FeatureProvider> provider;
};

}  // namespace dazivizi
