#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "engine/dazivizi/core/AudioStageOutputTypes.h"
#include "engine/dazivizi/core/WhisperMLModel.h"

namespace dazivizi {

// The mel stage: one window of 16 kHz samples to its log-mel spectrogram.
class FeatureExtracting {
 public:
  virtual ~FeatureExtracting() = default;
  // The number of mel bins produced; absent when unknown.
  virtual std::optional<std::int64_t> melCount() const = 0;
  // The number of samples one window must have; absent when unknown.
  virtual std::optional<std::int64_t> windowSamples() const = 0;
  // Blocking; throws platform::CancellationError once `stop` is requested.
  virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(
      const AudioProcessorOutputType& audio, std::stop_token stop = {}) = 0;
};

// The mel stage backed by the "MelSpectrogram" model: wraps the window as the model's "audio",
// runs one prediction and hands on "melspectrogram_features" unchanged. Dimensions are read
// from the loaded model's description on every call. Thread-safe.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
 public:
  FeatureExtractor() = default;

  // Dimension 1 of the output "melspectrogram_features".
  std::optional<std::int64_t> melCount() const override;
  // Dimension 0 of the input "audio".
  std::optional<std::int64_t> windowSamples() const override;

  // Throws, in this order: VuvezurOrovo::audioProcessingFailed "FeatureExtractor input must be
  // MLMultiArray" for any other input; modelsUnavailable without a model;
  // platform::CancellationError; the model's own errors unchanged. The "ExtractAudioFeatures"
  // signpost interval covers the prediction.
  std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                              std::stop_token stop = {}) override;
};

}  // namespace dazivizi
