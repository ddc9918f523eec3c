/*
 * Runs the Whisper audio encoder on the CPU. The constructor checks the declared shapes and the
 * working memory, then loads the convolution, position, block and final-norm weights; predict
 * reads the mel frames and hands them to encode. encode takes a pooled Workspace, turns each
 * convolution into rows for a single matrix product, adds the positions, runs each pre-norm block,
 * and applies the final norm. Workspaces come from and go back to a mutex-guarded spare list, so
 * concurrent predictions each get their own buffers and later ones reuse earlier allocations.
 */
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
void convolutionRows(const float* input, int frames, int channels, int stride, int outFrames,
                     float* rows, WorkerPool& pool) {
  pool.parallelFor(static_cast<std::size_t>(outFrames), 64,
                   [&](std::size_t begin, std::size_t end) {
                     for (std::size_t t = begin; t < end; ++t) {
                       // Each output row holds channels × 3 floats, with channel c's three taps at
                       // c·3 + k, matching the {d, channels, 3} weight layout flattened to one
                       // matrix row.
                       float* row = rows + t * channels * 3;
                       for (int k = 0; k < 3; ++k) {
                         // For example, with stride 2 and t = 5 the taps read frames 9, 10 and 11;
                         // at t = 0 the tap at −1 is the left padding and becomes zeros.
                         const long source = static_cast<long>(t) * stride + k - 1;
                         if (source < 0 || source >= frames) {
                           for (int c = 0; c < channels; ++c) row[c * 3 + k] = 0.0f;
                           continue;
                         }
                         const float* in = input + source * channels;
                         for (int c = 0; c < channels; ++c) row[c * 3 + k] = in[c];
                       }
                     }
                   });
}

// Rows of one head's attention computed together: their scores over every frame stay within
// two mebibytes, whatever the frame count, and blocks are tall enough for efficient products.
std::size_t attentionBlockRows(std::size_t frames) {
  // With 1500 frames, 2097152 / 1500 = 1398, which clamps to 256 rows; with 10000 frames it gives
  // 209. A frame count of zero is treated as one, which avoids dividing by zero.
  return std::clamp<std::size_t>((std::size_t{1} << 21) / std::max<std::size_t>(frames, 1), 1, 256);
}

}  // namespace

// Buffers of one prediction, kept for the next.
struct WhisperEncoderModel::Workspace {
  // rows serves both convolutions, so it is sized for the larger one; weights is the scratch
  // vector handed to every linear call.
  std::vector<float> rows, first, x, normed, delta, qkv, mixed, hidden, weights, scores;
};

WhisperEncoderModel::~WhisperEncoderModel() = default;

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
  // The output frames must equal the length of a kernel-3, padding-1, stride-2 convolution: 3000
  // input frames give (3000 − 1) / 2 + 1 = 1500, and 3001 give 1501. Because selfAttention splits
  // d evenly into head widths, d must also be divisible by the head count.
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
  // The estimate uses only the declared shapes and the pool's thread count, because each thread
  // gets its own score block. It is checked before any matrix is read out below.
  requireWorkingMemory(manifest, workingBytes(pool_->threads()), weights.bytes());
  const int d = width_;
  conv1_ = {weights.matrix("conv1.weight", d, melBins_ * 3, {d, melBins_, 3}),
            weights.tensor("conv1.bias", {d}), melBins_ * 3, d};
  conv2_ = {weights.matrix("conv2.weight", d, d * 3, {d, d, 3}), weights.tensor("conv2.bias", {d}),
            d * 3, d};
  if (const auto* table = weights.find("embed_positions.weight")) {
    // Checkpoints store a table at least as long as the frames; the first rows are used.
    const std::int64_t rows = table->shape.empty() ? 0 : table->shape[0];
    // A table shorter than the frames is rejected. A longer one is read in full, then the resize
    // keeps only its first T rows.
    if (rows < frames_) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: the position table is shorter than the {} frames",
                                   parameters.weights.string(), frames_));
    }
    positions_ = weights.tensor("embed_positions.weight", {rows, d});
    positions_.resize(static_cast<std::size_t>(frames_) * d);
  } else {
    // Without a stored table, exactly T rows of sinusoidal positions are generated.
    positions_ = sinusoids(static_cast<std::size_t>(frames_), static_cast<std::size_t>(d));
  }
  for (int l = 0; l < parameters.layers; ++l) {
    const std::string prefix = fmt::format("layers.{}.", l);
    const auto attention = weights.attention(prefix + "self_attn", d);
    // The initializers follow Block's field order. Stacking the query, key and value makes one
    // product give every row as q | k | v, each d wide, which is the layout selfAttention indexes
    // into.
    blocks_.push_back({weights.layerNorm(prefix + "self_attn_layer_norm", d),
                       stacked({attention.query, attention.key, attention.value}), attention.out,
                       weights.layerNorm(prefix + "final_layer_norm", d),
                       weights.linear(prefix + "fc1", d, 4 * d, true),
                       weights.linear(prefix + "fc2", 4 * d, d, true)});
  }
  finalNorm_ = weights.layerNorm("layer_norm", d);
}

double WhisperEncoderModel::workingBytes(int threads) const {
  const double f = inputFrames_, m = melBins_, t = frames_, d = width_;
  // Both convolutions' rows and outputs, the position table, the residual stream with its
  // normed copy, change, queries, keys, values and mixed heads, the hidden layer, the widest
  // weights widened, and a score block for every thread.
  const double floats =
      f * m * 3 + f * d + t * d * 3 + t * d + t * d * 7 + t * d * 4 + d * d * 4 +
      static_cast<double>(threads) * t *
          static_cast<double>(attentionBlockRows(static_cast<std::size_t>(frames_)));
  return floats * sizeof(float);
}

// The most recently returned workspace is reused first. A fresh workspace starts with empty
// vectors, and encode resizes them.
std::unique_ptr<WhisperEncoderModel::Workspace> WhisperEncoderModel::takeWorkspace() const {
  const std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return std::make_unique<Workspace>();
  auto workspace = std::move(spare_.back());
  spare_.pop_back();
  return workspace;
}

// A workspace comes back only when encode finishes. If encode throws, its unique_ptr destroys the
// buffers instead.
void WhisperEncoderModel::returnWorkspace(std::unique_ptr<Workspace> workspace) const {
  const std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(workspace));
}

void WhisperEncoderModel::selfAttention(const Block& block, Workspace& work) const {
  WorkerPool& pool = *pool_;
  const int width = width_;
  const std::size_t rows = static_cast<std::size_t>(frames_);
  const std::size_t stacked = static_cast<std::size_t>(width) * 3;
  linear(block.qkv, work.normed.data(), rows, work.qkv.data(), pool, work.weights);
  // Rows of qkv are 3d apart, so q, k and v are the same row at offsets 0, d and 2d.
  const float* q = work.qkv.data();
  const float* k = q + width;
  const float* v = k + width;
  const int headWidth = width / heads_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
  const std::size_t blockRows = attentionBlockRows(rows);
  const std::size_t blocks = (rows + blockRows - 1) / blockRows;
  // One task per head and row block. For example, 1500 frames give 6 blocks of 256 rows; with 6
  // heads that is 36 tasks. Task 13 is head 2 starting at row 256, and task 5 is head 0 at row
  // 1280 with only 220 rows.
  const std::size_t tasks = blocks * static_cast<std::size_t>(heads_);
  const std::size_t pieces[] = {tasks};
  pool.runPhases(pieces, [&](int thread, std::size_t, std::size_t task) {
    // Each thread uses its own blockRows × frames slice, which matches the threads × blockRows ×
    // frames size that encode gives scores.
    float* scores = work.scores.data() + static_cast<std::size_t>(thread) * blockRows * rows;
    const std::size_t column = task / blocks * headWidth;
    const std::size_t begin = task % blocks * blockRows;
    const int count = static_cast<int>(std::min(blockRows, rows - begin));
    const int frames = static_cast<int>(rows);
    // Computes scale · Q · Kᵀ for count rows against every frame. A leading dimension of 3d steps
    // to the same head's columns in the next row.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, frames, headWidth, scale,
                q + begin * stacked + column, static_cast<int>(stacked), k + column,
                static_cast<int>(stacked), 0.0f, scores, frames);
    // No mask is applied, so every frame attends to every frame.
    for (int r = 0; r < count; ++r) kernels().softmax(scores + r * rows, rows);
    // Each head writes only its own columns of mixed, and each block only its own rows, so tasks
    // never overlap and need no lock.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, headWidth, frames, 1.0f, scores,
                frames, v + column, static_cast<int>(stacked), 0.0f,
                work.mixed.data() + begin * width + column, width);
  });
  linear(block.out, work.mixed.data(), rows, work.delta.data(), pool, work.weights);
}

std::vector<float> WhisperEncoderModel::encode(const std::vector<float>& mel) const {
  WorkerPool& pool = *pool_;
  auto workspace = takeWorkspace();
  Workspace& work = *workspace;
  const auto d = static_cast<std::size_t>(width_);
  const auto inputFrames = static_cast<std::size_t>(inputFrames_);
  const auto frames = static_cast<std::size_t>(frames_);
  const std::size_t size = frames * d;
  // resize keeps existing capacity, so a reused workspace allocates again only if the shapes grow.
  work.rows.resize(std::max(inputFrames * melBins_ * 3, size * 3));
  work.first.resize(inputFrames * d);
  work.x.resize(size);
  work.normed.resize(size);
  work.delta.resize(size);
  work.qkv.resize(size * 3);
  work.mixed.resize(size);
  work.hidden.resize(size * 4);
  work.scores.resize(static_cast<std::size_t>(pool.threads()) * attentionBlockRows(frames) *
                     frames);

  // The first convolution has stride 1 and keeps all F frames; the second reads its output with
  // stride 2 and produces T frames.
  convolutionRows(mel.data(), inputFrames_, melBins_, 1, inputFrames_, work.rows.data(), pool);
  linear(conv1_, work.rows.data(), inputFrames, work.first.data(), pool, work.weights,
         Activation::gelu);
  convolutionRows(work.first.data(), inputFrames_, width_, 2, frames_, work.rows.data(), pool);
  linear(conv2_, work.rows.data(), frames, work.x.data(), pool, work.weights, Activation::gelu);
  addInPlace(work.x.data(), positions_.data(), size);

  for (const Block& block : blocks_) {
    // Each block is pre-norm and residual: x += attention(norm(x)), then x +=
    // fc2(gelu(fc1(norm(x)))). delta is reused by both halves.
    layerNorm(block.attentionNorm, work.x.data(), frames, d, work.normed.data(), pool);
    selfAttention(block, work);
    addInPlace(work.x.data(), work.delta.data(), size);
    layerNorm(block.mlpNorm, work.x.data(), frames, d, work.normed.data(), pool);
    linear(block.fc1, work.normed.data(), frames, work.hidden.data(), pool, work.weights,
           Activation::gelu);
    linear(block.fc2, work.hidden.data(), frames, work.delta.data(), pool, work.weights);
    addInPlace(work.x.data(), work.delta.data(), size);
  }
  std::vector<float> result(size);
  // The final norm writes into a fresh vector, so the result does not share memory with the
  // workspace that goes back to the spare list.
  layerNorm(finalNorm_, work.x.data(), frames, d, result.data(), pool);
  returnWorkspace(std::move(workspace));
  return result;
}

FeatureMap WhisperEncoderModel::predict(const FeatureProvider& input) const {
  const auto value = input.featureValue(kInput);
  const MultiArray* features = value ? value->multiArrayValue() : nullptr;
  // A missing input, or one that is not a multi-array, fails before any workspace is taken.
  if (features == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch,
                     fmt::format("The input \"{}\" is required but not given", kInput));
  }
  const auto embeddings = encode(readFrames(*features));
  FeatureMap outputs;
  // The [T, d] embeddings are written as [1, d, 1, T] in the declared output type.
  outputs.emplace(std::string(kOutput),
                  FeatureValue(writeFrames(embeddings.data(), frames_, width_, outputType_)));
  return outputs;
}

}  // namespace platform::ml
