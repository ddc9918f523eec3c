/*
 * Wraps the arrays going into and out of the text decoder's context-prefill model as feature
 * providers. The input keeps its two arrays as members and hands each out by feature name. The
 * output keeps only a provider, taken from a prediction or built here from a dictionary, and reads
 * each named array from it on every call. Nothing is cached, so a later change in the provider
 * shows through.
 */
#include "engine/dazivizi/core/TextDecoderCachePrefillRecords.h"

#include "engine/dazivizi/core/ModelRecordSupport.h"

namespace dazivizi {

using platform::ml::MultiArray;

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(platform::ml::MultiArray task,
                                                           platform::ml::MultiArray language)
    : task_(std::move(task)), language_(std::move(language)) {}

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(
    const platform::ml::ShapedArray<std::int32_t>& task,
    const platform::ml::ShapedArray<std::int32_t>& language)
    : task_(MultiArray(task)), language_(MultiArray(language)) {}

// The set is fixed and matches the two names featureValue answers to.
std::set<std::string> TextDecoderCachePrefillInput::featureNames() const {
  return {"task", "language"};
}

// Reads through the virtual getters, so a subclass that overrides task() or language() changes
// what the model receives; any other name gives none.
std::optional<platform::ml::FeatureValue> TextDecoderCachePrefillInput::featureValue(
    std::string_view name) const {
  if (name == "task") return platform::ml::FeatureValue(task());
  if (name == "language") return platform::ml::FeatureValue(language());
  return std::nullopt;
}

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(
    std::shared_ptr<const platform::ml::FeatureProvider> features)
    : provider(std::move(features)) {}

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(
    platform::ml::MultiArray key_cache_prefill, platform::ml::MultiArray value_cache_prefill)
    : provider(records::dictionaryProvider(
          std::pair{"key_cache_prefill", std::move(key_cache_prefill)},
          std::pair{"value_cache_prefill", std::move(value_cache_prefill)})) {}

MultiArray TextDecoderCachePrefillOutput::key_cache_prefill() const {
  return records::requiredArray(*provider, "key_cache_prefill");
}

// Each call fetches the array again through key_cache_prefill() before converting it to half
// precision.
platform::ml::ShapedArray<platform::ml::Half>
TextDecoderCachePrefillOutput::key_cache_prefillShapedArray() const {
  return records::halfShapedArray(key_cache_prefill());
}

MultiArray TextDecoderCachePrefillOutput::value_cache_prefill() const {
  return records::requiredArray(*provider, "value_cache_prefill");
}

platform::ml::ShapedArray<platform::ml::Half>
TextDecoderCachePrefillOutput::value_cache_prefillShapedArray() const {
  return records::halfShapedArray(value_cache_prefill());
}

}  // namespace dazivizi
