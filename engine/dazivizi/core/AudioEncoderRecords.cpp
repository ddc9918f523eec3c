/*
 * Adapts the encoder's named features to the platform feature-provider interface. The input record
 * exposes exactly one feature, "melspectrogram_features". The output record wraps a provider,
 * either a prediction's or a one-entry dictionary, and reads the embeddings from it on every
 * access.
 */
#include "engine/dazivizi/core/AudioEncoderRecords.h"

#include "engine/dazivizi/core/ModelRecordSupport.h"

namespace dazivizi {

using platform::ml::MultiArray;

AudioEncoderInput::AudioEncoderInput(platform::ml::MultiArray melspectrogram_features)
    : melspectrogram_features_(std::move(melspectrogram_features)) {}

AudioEncoderInput::AudioEncoderInput(
    const platform::ml::ShapedArray<float>& melspectrogram_features)
    : melspectrogram_features_(MultiArray(melspectrogram_features)) {}

std::set<std::string> AudioEncoderInput::featureNames() const {
  return {"melspectrogram_features"};
}

std::optional<platform::ml::FeatureValue> AudioEncoderInput::featureValue(
    std::string_view name) const {
  // Any other name, including a differently cased one, yields no value.
  if (name == "melspectrogram_features")
    return platform::ml::FeatureValue(melspectrogram_features());
  return std::nullopt;
}

AudioEncoderOutput::AudioEncoderOutput(
    std::shared_ptr<const platform::ml::FeatureProvider> features)
    : provider(std::move(features)) {}

AudioEncoderOutput::AudioEncoderOutput(platform::ml::MultiArray encoder_output_embeds)
    : provider(records::dictionaryProvider(
          std::pair{"encoder_output_embeds", std::move(encoder_output_embeds)})) {}

MultiArray AudioEncoderOutput::encoder_output_embeds() const {
  // Fails when the provider holds no array under this name, instead of returning an empty one.
  return records::requiredArray(*provider, "encoder_output_embeds");
}

platform::ml::ShapedArray<platform::ml::Half> AudioEncoderOutput::encoder_output_embedsShapedArray()
    const {
  // Calls the accessor again, so the provider is queried a second time before conversion to half
  // precision.
  return records::halfShapedArray(encoder_output_embeds());
}

}  // namespace dazivizi
