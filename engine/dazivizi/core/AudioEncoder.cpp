/*
 * Runs the audio encoder stage over one log-mel spectrogram. The type-erased entry point accepts
 * only a platform::ml::MultiArray and forwards it to the multi-array overload. That overload asks
 * for the loaded model, checks for cancellation, and wraps the features in an AudioEncoderInput.
 * It then runs a single prediction and reads "encoder_output_embeds" back through an
 * AudioEncoderOutput. The embedding width and the frame count are both read from the model's
 * declared output shape.
 */
#include "engine/dazivizi/core/AudioEncoder.h"

#include "engine/dazivizi/core/AudioEncoderRecords.h"
#include "engine/dazivizi/core/ModelStageSupport.h"
#include "engine/dazivizi/utilities/SignpostScope.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/MLModelExtensions.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

std::optional<std::int64_t> AudioEncoder::embedSize() const {
  const auto loaded = model();
  // Read anew from whatever model() returns now, so the value follows loads and unloads; absent
  // when that lookup yields nothing.
  return detail::declaredDimension(loaded.get(), true, "encoder_output_embeds", 1);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
  const auto loaded = model();
  return detail::declaredDimension(loaded.get(), true, "encoder_output_embeds", 3);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(
    const FeatureExtractorOutputType& features, std::stop_token stop) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing
  // std::bad_any_cast.
  const auto* spectrogram = std::any_cast<platform::ml::MultiArray>(&features);
  if (spectrogram == nullptr) {
    throw VuvezurOrovo::audioProcessingFailed("AudioEncoder input must be MLMultiArray");
  }
  auto embeddings = encodeFeatures(*spectrogram, std::move(stop));
  if (!embeddings) return std::nullopt;
  return AudioEncoderOutputType(std::move(*embeddings));
}

std::optional<platform::ml::MultiArray> AudioEncoder::encodeFeatures(
    const platform::ml::MultiArray& features, std::stop_token stop) {
  const auto loaded = model();
  if (!loaded) throw VuvezurOrovo::modelsUnavailable();
  // Cancellation is checked once, before the prediction; a stop requested during the prediction is
  // not observed here.
  if (stop.stop_requested()) throw platform::CancellationError();

  // The interval closes when the scope ends, after the embeddings have been read out.
  SignpostScope interval("EncodeAudio", Logging::AudioEncoding::signposter());
  const AudioEncoderInput input(features);
  const AudioEncoderOutput output(deriviz::asyncPrediction(*loaded, input));
  return output.encoder_output_embeds();
}

}  // namespace dazivizi
