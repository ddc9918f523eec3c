/*
 * Runs the mel-spectrogram model on one audio window and reports sizes declared by the loaded
 * model. Each method reads model() once and uses that value throughout.
 */
#include "engine/dazivizi/core/FeatureExtractor.h"

#include "engine/dazivizi/core/MelSpectrogramRecords.h"
#include "engine/dazivizi/core/ModelStageSupport.h"
#include "engine/dazivizi/utilities/SignpostScope.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/MLModelExtensions.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

std::optional<std::int64_t> FeatureExtractor::melCount() const {
  const auto loaded = model();
  return detail::declaredDimension(loaded.get(), true, "melspectrogram_features", 1);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const {
  const auto loaded = model();
  return detail::declaredDimension(loaded.get(), false, "audio", 0);
}

std::optional<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(
    const AudioProcessorOutputType& audio, std::stop_token stop) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, which lets
  // the engine's own error be raised.
  const auto* window = std::any_cast<platform::ml::MultiArray>(&audio);
  if (window == nullptr) {
    throw VuvezurOrovo::audioProcessingFailed("FeatureExtractor input must be MLMultiArray");
  }
  const auto loaded = model();
  if (!loaded) throw VuvezurOrovo::modelsUnavailable();
  // Stop is checked once, before the prediction starts; a request arriving during it is not seen
  // here.
  if (stop.stop_requested()) throw platform::CancellationError();

  SignpostScope interval("ExtractAudioFeatures", Logging::FeatureExtractor::signposter());
  const MelSpectrogramInput input(*window);
  const MelSpectrogramOutput output(deriviz::asyncPrediction(*loaded, input));
  return FeatureExtractorOutputType(output.melspectrogramFeatures());
}

}  // namespace dazivizi
