#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "engine/dazivizi/core/AudioStageOutputTypes.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// The encoder stage: a window's log-mel spectrogram to the embeddings the decoder attends to.
class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  // The width of one embedding; absent when unknown.
  virtual std::optional<std::int64_t> embedSize() const = 0;
  // Blocking; throws platform::CancellationError once `stop` is requested.
  virtual std::optional<AudioEncoderOutputType> encodeFeatures(
      const FeatureExtractorOutputType& features, std::stop_token stop = {}) = 0;
};

// The encoder stage backed by the "AudioEncoder" model: wraps the spectrogram as
// "melspectrogram_features", runs one prediction and hands on "encoder_output_embeds"
// unchanged. Dimensions are read from the loaded model's description on every call.
// Thread-safe.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
 public:
  AudioEncoder() = default;

  // Dimension 1 of the output "encoder_output_embeds".
  std::optional<std::int64_t> embedSize() const override;
  // Dimension 3 of the same output: the number of encoder frames.
  virtual std::optional<std::int64_t> sequenceLength() const;

  // Throws VuvezurOrovo::audioProcessingFailed "AudioEncoder input must be MLMultiArray" for any
  // other input (before looking for a model); otherwise what the multi-array overload throws.
  std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                       std::stop_token stop = {}) override;
  // Throws, in this order: modelsUnavailable without a model; platform::CancellationError; the
  // model's own errors unchanged. The "EncodeAudio" signpost interval covers the prediction.
  virtual std::optional<platform::ml::MultiArray> encodeFeatures(
      const platform::ml::MultiArray& features, std::stop_token stop = {});
};

}  // namespace dazivizi
