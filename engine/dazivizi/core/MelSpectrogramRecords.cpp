/*
 * Wraps the mel model's single input and single output as feature providers. The input answers
 * only to "audio"; the output forwards every query to a held provider, which is either a
 * prediction's or a dictionary built from one given array.
 */
#include "engine/dazivizi/core/MelSpectrogramRecords.h"

#include "engine/dazivizi/core/ModelRecordSupport.h"

namespace dazivizi {

using platform::ml::MultiArray;

MelSpectrogramInput::MelSpectrogramInput(platform::ml::MultiArray audio)
    : audio_(std::move(audio)) {}

MelSpectrogramInput::MelSpectrogramInput(const platform::ml::ShapedArray<float>& audio)
    : audio_(MultiArray(audio)) {}

std::set<std::string> MelSpectrogramInput::featureNames() const {
  return {"audio"};
}

std::optional<platform::ml::FeatureValue> MelSpectrogramInput::featureValue(
    std::string_view name) const {
  // Any other name gives nullopt, in line with featureNames.
  if (name == "audio") return platform::ml::FeatureValue(audio());
  return std::nullopt;
}

MelSpectrogramOutput::MelSpectrogramOutput(
    std::shared_ptr<const platform::ml::FeatureProvider> features)
    : provider(std::move(features)) {}

MelSpectrogramOutput::MelSpectrogramOutput(platform::ml::MultiArray melspectrogram_features)
    : provider(records::dictionaryProvider(
          std::pair{"melspectrogram_features", std::move(melspectrogram_features)})) {}

MultiArray MelSpectrogramOutput::melspectrogramFeatures() const {
  return records::requiredArray(*provider, "melspectrogram_features");
}

platform::ml::ShapedArray<platform::ml::Half>
MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
  // Goes through melspectrogramFeatures, so a missing feature throws the same error.
  return records::halfShapedArray(melspectrogramFeatures());
}

}  // namespace dazivizi
