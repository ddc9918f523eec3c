/*
 * Backs the text decoder's per-step input and output records with the platform's feature-provider
 * interface. TextDecoderInput holds the seven arrays a decoding step feeds the model and hands
 * each out by its feature name. TextDecoderOutput wraps the provider a prediction returns, or one
 * built from given arrays, and fetches logits, cache updates and the optional alignment weights
 * from it on demand. The output caches nothing: each getter, and each shaped-array conversion,
 * goes back to the provider.
 */
#include "engine/dazivizi/core/TextDecoderRecords.h"

#include "engine/dazivizi/core/ModelRecordSupport.h"

namespace dazivizi {

using platform::ml::MultiArray;

TextDecoderInput::TextDecoderInput(platform::ml::MultiArray input_ids,
                                   platform::ml::MultiArray cache_length,
                                   platform::ml::MultiArray key_cache,
                                   platform::ml::MultiArray value_cache,
                                   platform::ml::MultiArray kv_cache_update_mask,
                                   platform::ml::MultiArray encoder_output_embeds,
                                   platform::ml::MultiArray decoder_key_padding_mask)
    : input_ids_(std::move(input_ids)),
      cache_length_(std::move(cache_length)),
      key_cache_(std::move(key_cache)),
      value_cache_(std::move(value_cache)),
      kv_cache_update_mask_(std::move(kv_cache_update_mask)),
      encoder_output_embeds_(std::move(encoder_output_embeds)),
      decoder_key_padding_mask_(std::move(decoder_key_padding_mask)) {}

// Each typed array is wrapped as a MultiArray of its own element type. The integer ones become the
// id and length features, and the float ones the caches, masks and encoder embeddings.
TextDecoderInput::TextDecoderInput(const platform::ml::ShapedArray<std::int32_t>& input_ids,
                                   const platform::ml::ShapedArray<std::int32_t>& cache_length,
                                   const platform::ml::ShapedArray<float>& key_cache,
                                   const platform::ml::ShapedArray<float>& value_cache,
                                   const platform::ml::ShapedArray<float>& kv_cache_update_mask,
                                   const platform::ml::ShapedArray<float>& encoder_output_embeds,
                                   const platform::ml::ShapedArray<float>& decoder_key_padding_mask)
    : input_ids_(MultiArray(input_ids)),
      cache_length_(MultiArray(cache_length)),
      key_cache_(MultiArray(key_cache)),
      value_cache_(MultiArray(value_cache)),
      kv_cache_update_mask_(MultiArray(kv_cache_update_mask)),
      encoder_output_embeds_(MultiArray(encoder_output_embeds)),
      decoder_key_padding_mask_(MultiArray(decoder_key_padding_mask)) {}

// Lists the same seven names that featureValue recognises; keep the two in step when a feature is
// added.
std::set<std::string> TextDecoderInput::featureNames() const {
  return {"input_ids",
          "cache_length",
          "key_cache",
          "value_cache",
          "kv_cache_update_mask",
          "encoder_output_embeds",
          "decoder_key_padding_mask"};
}

// Reads through the virtual getters, so an overriding subclass changes what the model receives; an
// unknown name yields none rather than an error.
std::optional<platform::ml::FeatureValue> TextDecoderInput::featureValue(
    std::string_view name) const {
  if (name == "input_ids") return platform::ml::FeatureValue(input_ids());
  if (name == "cache_length") return platform::ml::FeatureValue(cache_length());
  if (name == "key_cache") return platform::ml::FeatureValue(key_cache());
  if (name == "value_cache") return platform::ml::FeatureValue(value_cache());
  if (name == "kv_cache_update_mask") return platform::ml::FeatureValue(kv_cache_update_mask());
  if (name == "encoder_output_embeds") return platform::ml::FeatureValue(encoder_output_embeds());
  if (name == "decoder_key_padding_mask")
    return platform::ml::FeatureValue(decoder_key_padding_mask());
  return std::nullopt;
}

TextDecoderOutput::TextDecoderOutput(std::shared_ptr<const platform::ml::FeatureProvider> features)
    : provider(std::move(features)) {}

// Builds a dictionary provider under the same three names the getters read, so a record made this
// way answers them as a prediction would. It holds no alignment weights, so
// alignment_heads_weights() gives none.
TextDecoderOutput::TextDecoderOutput(platform::ml::MultiArray logits,
                                     platform::ml::MultiArray key_cache_updates,
                                     platform::ml::MultiArray value_cache_updates)
    : provider(records::dictionaryProvider(
          std::pair{"logits", std::move(logits)},
          std::pair{"key_cache_updates", std::move(key_cache_updates)},
          std::pair{"value_cache_updates", std::move(value_cache_updates)})) {}

// Looked up on every call; a caller that needs the logits more than once in a step can keep the
// returned array.
MultiArray TextDecoderOutput::logits() const {
  return records::requiredArray(*provider, "logits");
}

platform::ml::ShapedArray<platform::ml::Half> TextDecoderOutput::logitsShapedArray() const {
  return records::halfShapedArray(logits());
}

MultiArray TextDecoderOutput::key_cache_updates() const {
  return records::requiredArray(*provider, "key_cache_updates");
}

platform::ml::ShapedArray<platform::ml::Half> TextDecoderOutput::key_cache_updatesShapedArray()
    const {
  return records::halfShapedArray(key_cache_updates());
}

MultiArray TextDecoderOutput::value_cache_updates() const {
  return records::requiredArray(*provider, "value_cache_updates");
}

platform::ml::ShapedArray<platform::ml::Half> TextDecoderOutput::value_cache_updatesShapedArray()
    const {
  return records::halfShapedArray(value_cache_updates());
}

// Unlike the logits and the cache updates, a missing array here is not an error; it becomes none.
std::optional<MultiArray> TextDecoderOutput::alignment_heads_weights() const {
  return records::optionalArray(*provider, "alignment_heads_weights");
}

std::optional<platform::ml::ShapedArray<platform::ml::Half>>
TextDecoderOutput::alignment_heads_weightsShapedArray() const {
  // Absence passes through as none before any conversion is tried.
  const auto array = alignment_heads_weights();
  if (!array) return std::nullopt;
  return records::halfShapedArray(*array);
}

}  // namespace dazivizi
