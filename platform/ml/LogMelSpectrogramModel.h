#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelKinds.h"

namespace platform::ml {

// The "logMelSpectrogram" kind: the log-mel spectrogram of one window of 16 kHz audio, computed
// exactly as the reference front end of the speech models that read it:
//   - the window (input "audio", shape [N]) reflect-padded by 200 samples on each side, so
//     frames are centred on their hop positions;
//   - frames of 400 samples under a periodic Hann window every 160 samples, N / 160 of them
//     (the last, centred past the end, is dropped);
//   - the power spectrum of each frame's 400-point real FFT (201 bins, FFTW);
//   - M mel filters of the Slaney scale (linear below 1 kHz, logarithmic above) from 0 to
//     8000 Hz, each normalised to unit area (2 / its width in hertz), held sparse;
//   - log10 of max(x, 1e-10), floored at the window's maximum − 8, then (x + 4) / 4.
// Output "melspectrogram_features", shape [1, M, 1, N / 160], float32 or float16. Both shapes
// come from the manifest; the kind takes no parameters of its own.
class LogMelSpectrogramModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "logMelSpectrogram";
  static constexpr int kSampleRate = 16000;
  static constexpr int kFFTLength = 400;
  static constexpr int kHopLength = 160;
  static constexpr int kBinCount = kFFTLength / 2 + 1;
  static constexpr std::string_view kInput = "audio";
  static constexpr std::string_view kOutput = "melspectrogram_features";

  static ModelFactory factory();

  // The manifest of a mel model of `windowSamples` samples and `melCount` bins, as
  // "MelSpectrogram.mlmodelc/model.json" holds it.
  static nlohmann::json manifest(std::int64_t windowSamples = 480000, std::int64_t melCount = 80,
                                 DataType outputType = DataType::float16);

  // One mel filter: weights of the consecutive FFT bins from `firstBin` on.
  struct Filter {
    int firstBin = 0;
    std::vector<float> weights;
  };
  // The Slaney-scale filters for 201 bins of a 400-point FFT at 16 kHz, 0 to 8000 Hz.
  static std::vector<Filter> melFilters(int melCount);

  // The spectrogram of `audio` (a multiple of 160 samples) into `out`, bin-major:
  // out[m × frames + t]. `out` holds melCount × audio.size() / 160 values.
  void compute(std::span<const float> audio, std::span<float> out) const;

  // Throws ModelError (invalidShape) unless 1 ≤ melCount ≤ 512.
  explicit LogMelSpectrogramModel(int melCount);
  FeatureMap predict(const FeatureProvider& input) const override;

 private:
  int melCount_;
  std::int64_t windowSamples_ = 0;
  DataType outputType_ = DataType::float32;
  std::vector<Filter> filters_;
  std::vector<float> window_;  // periodic Hann, 400 points
  friend struct LogMelFactoryAccess;
};

}  // namespace platform::ml
