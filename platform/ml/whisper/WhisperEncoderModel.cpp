#include "platform/ml/whisper/WhisperEncoderModel.h"

#include <algorithm>
#include <cmath>

#include <cblas.h>

#include <fmt/format.h>

#include "platform/ml/ModelError.h"

namespace platform::ml {

using namespace whisper;

namespace {

// Rows of a kernel-3, padding-1 convolution laid out for one matrix product: row t holds, for
// each input channel c, the inputs at t·stride − 1, t·stride, t·stride + 1 (zero outside).
// `input` is [frames, channels], frame-major.
std::vector<float> convolutionRows(const float* input, int frames, int channels, int stride,
                                   int outFrames, WorkerPool& pool) {
  std::vector<float> rows(static_cast<std::size_t>(outFrames) * channels * 3, 0.0f);
  pool.parallelFor(static_cast<std::size_t>(outFrames), 64,
                   [&](std::size_t begin, std::size_t end) {
                     for (std::size_t t = begin; t < end; ++t) {
                       float* row = rows.data() + t * channels * 3;
                       for (int k = 0; k < 3; ++k) {
                         const long source = static_cast<long>(t) * stride + k - 1;
                         if (source < 0 || source >= frames) continue;
                         const float* in = input + source * channels;
                         for (int c = 0; c < channels; ++c) row[c * 3 + k] = in[c];
                       }
                     }
                   });
  return rows;
}

// Rows of one head's attention computed together: their scores over every frame stay within a
// few mebibytes, whatever the frame count.
std::size_t attentionBlockRows(std::size_t frames) {
  return std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(frames, 1), 1, 64);
}

// Multi-head attention of every row of `x` [rows, d] over itself (no mask), into `out`. Blocks
// of rows of every head run in parallel, each on its own block of scores.
void selfAttention(const Attention& weights, const float* x, int rows, int width, int heads,
                   float* out, WorkerPool& pool) {
  const std::size_t size = static_cast<std::size_t>(rows) * width;
  std::vector<float> q(size), k(size), v(size);
  linear(weights.query, x, rows, q.data(), pool);
  linear(weights.key, x, rows, k.data(), pool);
  linear(weights.value, x, rows, v.data(), pool);
  const int headWidth = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
  std::vector<float> mixed(size);
  const std::size_t blockRows = attentionBlockRows(static_cast<std::size_t>(rows));
  const std::size_t blocks = (static_cast<std::size_t>(rows) + blockRows - 1) / blockRows;
  pool.parallelFor(blocks * heads, 1, [&](std::size_t first, std::size_t last) {
    std::vector<float> scores(blockRows * rows);
    for (std::size_t task = first; task < last; ++task) {
      const std::size_t column = task / blocks * headWidth;
      const std::size_t begin = task % blocks * blockRows;
      const int count = static_cast<int>(std::min(blockRows, rows - begin));
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, rows, headWidth, scale,
                  q.data() + begin * width + column, width, k.data() + column, width, 0.0f,
                  scores.data(), rows);
      for (int r = 0; r < count; ++r)
        softmax(scores.data() + static_cast<std::size_t>(r) * rows, rows);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, headWidth, rows, 1.0f,
                  scores.data(), rows, v.data() + column, width, 0.0f,
                  mixed.data() + begin * width + column, width);
    }
  });
  linear(weights.out, mixed.data(), rows, out, pool);
}

}  // namespace

ModelFactory WhisperEncoderModel::factory() {
  return [](const ModelManifest& manifest,
            const ModelConfiguration& configuration) -> std::shared_ptr<const ModelImplementation> {
    return std::make_shared<const WhisperEncoderModel>(manifest, configuration);
  };
}

WhisperEncoderModel::WhisperEncoderModel(const ModelManifest& manifest,
                                         const ModelConfiguration& configuration)
    : pool_(std::make_unique<WorkerPool>(effectiveThreads(configuration.computeThreads))) {
  useSingleThreadedBlas();
  const auto parameters = readNetworkParameters(manifest, false);
  const auto input = declaredShape(manifest, kInput, true, 4, true);
  const auto output = declaredShape(manifest, kOutput, false, 4, true);
  const std::string where = (manifest.folder / ModelManifest::kFileName).string();
  if (input[0] != 1 || input[2] != 1 || output[0] != 1 || output[2] != 1 || input[1] < 1 ||
      input[1] > 1024 || output[1] < 1 || output[1] > 8192 || input[3] < 2 || input[3] > 1 << 20 ||
      output[3] != (input[3] - 1) / 2 + 1 || output[1] % parameters.heads != 0) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: an encoder reads [1, M, 1, F] and answers [1, d, 1, F / 2] "
                                 "with d a multiple of the heads, not {} and {}",
                                 where, describeShape(input), describeShape(output)));
  }
  heads_ = parameters.heads;
  melBins_ = static_cast<int>(input[1]);
  inputFrames_ = static_cast<int>(input[3]);
  width_ = static_cast<int>(output[1]);
  frames_ = static_cast<int>(output[3]);
  outputType_ = manifest.description.outputDescriptionsByName.at(std::string(kOutput))
                    .multiArrayConstraint->dataType;

  const WeightReader weights(parameters.weights);
  requireWorkingMemory(manifest, workingBytes(pool_->threads()), weights.bytes());
  const int d = width_;
  conv1_ = {weights.tensor("conv1.weight", {d, melBins_, 3}), weights.tensor("conv1.bias", {d}),
            melBins_ * 3, d};
  conv2_ = {weights.tensor("conv2.weight", {d, d, 3}), weights.tensor("conv2.bias", {d}), d * 3, d};
  if (const auto* table = weights.find("embed_positions.weight")) {
    // Checkpoints store a table at least as long as the frames; the first rows are used.
    const std::int64_t rows = table->shape.empty() ? 0 : table->shape[0];
    if (rows < frames_) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: the position table is shorter than the {} frames",
                                   parameters.weights.string(), frames_));
    }
    positions_ = weights.tensor("embed_positions.weight", {rows, d});
    positions_.resize(static_cast<std::size_t>(frames_) * d);
  } else {
    positions_ = sinusoids(static_cast<std::size_t>(frames_), static_cast<std::size_t>(d));
  }
  for (int l = 0; l < parameters.layers; ++l) {
    const std::string prefix = fmt::format("layers.{}.", l);
    blocks_.push_back({weights.layerNorm(prefix + "self_attn_layer_norm", d),
                       weights.attention(prefix + "self_attn", d),
                       weights.layerNorm(prefix + "final_layer_norm", d),
                       weights.linear(prefix + "fc1", d, 4 * d, true),
                       weights.linear(prefix + "fc2", 4 * d, d, true)});
  }
  finalNorm_ = weights.layerNorm("layer_norm", d);
}

double WhisperEncoderModel::workingBytes(int threads) const {
  const double f = inputFrames_, m = melBins_, t = frames_, d = width_;
  // Both convolutions' rows and outputs, the position table, the residual stream with its
  // normed copy, change, queries, keys, values and mixed heads, the hidden layer, and a score
  // block for every thread.
  const double floats =
      f * m * 3 + f * d + t * d * 3 + t * d + t * d * 7 + t * d * 4 +
      static_cast<double>(threads) * t *
          static_cast<double>(attentionBlockRows(static_cast<std::size_t>(frames_)));
  return floats * sizeof(float);
}

std::vector<float> WhisperEncoderModel::encode(const std::vector<float>& mel) const {
  WorkerPool& pool = *pool_;
  const int d = width_;
  std::vector<float> first(static_cast<std::size_t>(inputFrames_) * d);
  {
    const auto rows = convolutionRows(mel.data(), inputFrames_, melBins_, 1, inputFrames_, pool);
    linear(conv1_, rows.data(), static_cast<std::size_t>(inputFrames_), first.data(), pool);
  }
  gelu(first.data(), first.size(), pool);
  std::vector<float> x(static_cast<std::size_t>(frames_) * d);
  {
    const auto rows = convolutionRows(first.data(), inputFrames_, d, 2, frames_, pool);
    linear(conv2_, rows.data(), static_cast<std::size_t>(frames_), x.data(), pool);
  }
  gelu(x.data(), x.size(), pool);
  addInPlace(x.data(), positions_.data(), x.size());

  std::vector<float> normed(x.size());
  std::vector<float> delta(x.size());
  std::vector<float> hidden(x.size() * 4);
  for (const Block& block : blocks_) {
    layerNorm(block.attentionNorm, x.data(), frames_, d, normed.data(), pool);
    selfAttention(block.attention, normed.data(), frames_, d, heads_, delta.data(), pool);
    addInPlace(x.data(), delta.data(), x.size());
    layerNorm(block.mlpNorm, x.data(), frames_, d, normed.data(), pool);
    linear(block.fc1, normed.data(), frames_, hidden.data(), pool);
    gelu(hidden.data(), hidden.size(), pool);
    linear(block.fc2, hidden.data(), frames_, delta.data(), pool);
    addInPlace(x.data(), delta.data(), x.size());
  }
  layerNorm(finalNorm_, x.data(), frames_, d, normed.data(), pool);
  return normed;
}

FeatureMap WhisperEncoderModel::predict(const FeatureProvider& input) const {
  const auto value = input.featureValue(kInput);
  const MultiArray* features = value ? value->multiArrayValue() : nullptr;
  if (features == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch,
                     fmt::format("The input \"{}\" is required but not given", kInput));
  }
  const auto embeddings = encode(readFrames(*features));
  FeatureMap outputs;
  outputs.emplace(std::string(kOutput),
                  FeatureValue(writeFrames(embeddings.data(), frames_, width_, outputType_)));
  return outputs;
}

}  // namespace platform::ml
