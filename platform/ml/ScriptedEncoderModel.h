#pragma once

#include <string_view>

#include "platform/ml/ModelKinds.h"

namespace platform::ml {

// The "scriptedEncoder" kind, for tests of the encoder stage: reads "melspectrogram_features"
// [1, M, 1, F] and answers "encoder_output_embeds" [1, D, 1, T] (both shapes from the manifest,
// F a multiple of T), where element (d, t) is the mean of the mel values of frames
// t × F/T … (t + 1) × F/T − 1 over all bins, plus d × "channelStep" (default 0):
//
//   "scriptedEncoder": { "channelStep": 0.5 }
//
// So an embedding follows the audio it came from and tests can tell windows apart.
class ScriptedEncoderModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "scriptedEncoder";
  static constexpr std::string_view kInput = "melspectrogram_features";
  static constexpr std::string_view kOutput = "encoder_output_embeds";

  static ModelFactory factory();

  ScriptedEncoderModel(std::vector<std::int64_t> outputShape, DataType outputType,
                       double channelStep)
      : outputShape_(std::move(outputShape)), outputType_(outputType), channelStep_(channelStep) {}
  FeatureMap predict(const FeatureProvider& input) const override;

 private:
  std::vector<std::int64_t> outputShape_;
  DataType outputType_;
  double channelStep_;
};

}  // namespace platform::ml
