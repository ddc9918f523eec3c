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

// The input of the text decoder's context-prefill model: one array per input feature, under the
// feature's name.
class TextDecoderCachePrefillInput : public platform::ml::FeatureProvider {
 public:
  TextDecoderCachePrefillInput(platform::ml::MultiArray task, platform::ml::MultiArray language);
  // From typed arrays: single-precision floats for the float features, 32-bit integers for
  // token ids, lengths, tasks and languages.
  TextDecoderCachePrefillInput(const platform::ml::ShapedArray<std::int32_t>& task,
                               const platform::ml::ShapedArray<std::int32_t>& language);

  virtual const platform::ml::MultiArray& task() const { return task_; }
  virtual void set_task(platform::ml::MultiArray value) { task_ = std::move(value); }
  virtual const platform::ml::MultiArray& language() const { return language_; }
  virtual void set_language(platform::ml::MultiArray value) { language_ = std::move(value); }

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

 private:
  platform::ml::MultiArray task_;
  platform::ml::MultiArray language_;
};

// The output of the text decoder's context-prefill model: reads the named arrays of a prediction,
// asking the provider again on every call.
class TextDecoderCachePrefillOutput : public platform::ml::FeatureProvider {
 public:
  explicit TextDecoderCachePrefillOutput(
      std::shared_ptr<const platform::ml::FeatureProvider> features);
  // A dictionary-backed provider holding the given arrays.
  TextDecoderCachePrefillOutput(platform::ml::MultiArray key_cache_prefill,
                                platform::ml::MultiArray value_cache_prefill);

  // "key_cache_prefill"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray key_cache_prefill() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> key_cache_prefillShapedArray() const;
  // "value_cache_prefill"; throws platform::ml::ModelError when the prediction has none.
  virtual platform::ml::MultiArray value_cache_prefill() const;
  virtual platform::ml::ShapedArray<platform::ml::Half> value_cache_prefillShapedArray() const;

  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider->featureValue(name);
  }

  const std::shared_ptr<const platform::ml::FeatureProvider> provider;
};

}  // namespace dazivizi
