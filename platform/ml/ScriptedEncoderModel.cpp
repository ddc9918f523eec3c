/*
 * Implements the scripted encoder. The factory checks that the manifest declares a
 * four-dimensional input and output whose frame count divides evenly by the output step count,
 * reads an optional channelStep, and keeps only the output shape and type. predict averages the
 * mel input over all bins within equal frame groups, then copies each group mean across the
 * output's channel axis, adding a fixed offset per channel.
 */
#include "platform/ml/ScriptedEncoderModel.h"

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

namespace {

// Returns the constraint of a rank-4 multi-array feature, or null when the feature is absent, not
// a multi-array, unshaped or of another rank. The pointer points into the map it came from.
const MultiArrayConstraint* fourDimensional(
    const std::map<std::string, FeatureDescription>& features, std::string_view name) {
  const auto found = features.find(std::string(name));
  if (found == features.end() || found->second.type != FeatureType::multiArray ||
      !found->second.multiArrayConstraint ||
      found->second.multiArrayConstraint->shape.size() != 4) {
    return nullptr;
  }
  return &*found->second.multiArrayConstraint;
}

}  // namespace

ModelFactory ScriptedEncoderModel::factory() {
  return [](const ModelManifest& manifest,
            const ModelConfiguration&) -> std::shared_ptr<const ModelImplementation> {
    const std::string where = (manifest.folder / ModelManifest::kFileName).string();
    const auto& description = manifest.description;
    const auto* input = fourDimensional(description.inputDescriptionsByName, kInput);
    const auto* output = fourDimensional(description.outputDescriptionsByName, kOutput);
    // Requires a positive output step count that divides the declared input frames: F 3000 with T
    // 1500 passes, while T 0 or T 7 fails.
    if (input == nullptr || output == nullptr || output->shape[3] <= 0 ||
        input->shape[3] % output->shape[3] != 0) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: a scripted encoder reads \"{}\" [1, M, 1, F] and answers "
                                   "\"{}\" [1, D, 1, T] with F a multiple of T",
                                   where, kInput, kOutput));
    }
    // channelStep stays 0 when the parameters are absent or not an object; an unknown key or a
    // non-number fails the load as invalidManifest.
    double channelStep = 0;
    if (manifest.parameters.is_object()) {
      try {
        const json::ObjectReader parameters(manifest.parameters, std::string(kKind));
        parameters.rejectUnknownKeys({"channelStep"});
        if (parameters.has("channelStep")) channelStep = parameters.requireNumber("channelStep");
      } catch (const JsonError& error) {
        throw ModelError(ModelError::Code::invalidManifest,
                         fmt::format("{}: {}", where, error.what()));
      }
    }
    return std::make_shared<const ScriptedEncoderModel>(output->shape, output->dataType,
                                                        channelStep);
  };
}

FeatureMap ScriptedEncoderModel::predict(const FeatureProvider& input) const {
  const auto value = input.featureValue(kInput);
  const MultiArray* mel = value ? value->multiArrayValue() : nullptr;
  if (mel == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch,
                     fmt::format("The input \"{}\" is not given", kInput));
  }
  // Frame and bin counts come from the actual input, but widths and step counts come from the
  // declared output; with 3000 frames and 1500 steps, each output step averages 2 frames.
  const std::int64_t bins = mel->shape()[1];
  const std::int64_t frames = mel->shape()[3];
  const std::int64_t width = outputShape_[1];
  const std::int64_t steps = outputShape_[3];
  const std::int64_t group = frames / steps;
  // Values come out flattened in row-major order, so in the [1, M, 1, F] layout bin m, frame f
  // sits at m × frames + f.
  const std::vector<double> values = mel->doubleValues();  // [m × frames + f]
  std::vector<double> means(static_cast<std::size_t>(steps), 0.0);
  for (std::int64_t m = 0; m < bins; ++m) {
    for (std::int64_t f = 0; f < frames; ++f) {
      // Adds each frame into its group's sum; with group 2, frames 0 and 1 feed step 0.
      means[static_cast<std::size_t>(f / group)] +=
          values[static_cast<std::size_t>(m * frames + f)];
    }
  }
  // Each sum covers bins × group values; a count of 0 gives zero means instead of a division by
  // zero.
  const double count = static_cast<double>(bins * group);
  MultiArray embeds(outputShape_, outputType_);
  for (std::int64_t d = 0; d < width; ++d) {
    for (std::int64_t t = 0; t < steps; ++t) {
      // Flat index d × steps + t is element (0, d, 0, t); with channelStep 0.5 and a step mean of
      // 2.0, channel 3 gets 3.5.
      embeds.setDoubleValue(d * steps + t,
                            (count > 0 ? means[static_cast<std::size_t>(t)] / count : 0.0) +
                                static_cast<double>(d) * channelStep_);
    }
  }
  FeatureMap outputs;
  outputs.emplace(std::string(kOutput), FeatureValue(std::move(embeds)));
  return outputs;
}

}  // namespace platform::ml
