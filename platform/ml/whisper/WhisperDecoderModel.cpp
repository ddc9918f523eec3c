/*
 * Runs one step of a transformer text decoder on the CPU. Given one token, its position, the
 * caller's key and value caches, the two masks and the encoder output, it returns the logits, this
 * step's key and value for every layer and, when declared, the alignment weights. The constructor
 * checks the manifest's declared shapes against each other and against the weights, then loads one
 * block per layer. predict embeds the token and runs every layer as ordered phases, split into
 * pieces on the worker pool; StepPace picks how many threads share the step unless the count is
 * fixed, and the step's time is recorded afterwards. Cross-attention keys and values are computed
 * once per byte-identical encoder output and reused. Per-step scratch vectors are pooled, so
 * concurrent predictions each hold their own.
 */
#include "platform/ml/whisper/WhisperDecoderModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/ModelError.h"

namespace platform::ml {

using namespace whisper;

namespace {

// Self-attention scores at or below this are closed positions.
constexpr float kClosed = -10000.0f;

// The FeatureValue is kept in the caller's holder, so the returned reference stays valid while
// that holder lives. A missing input, or one that is not a multi-array, throws featureMismatch.
const MultiArray& requireArray(const FeatureProvider& input, std::string_view name,
                               std::optional<FeatureValue>& holder) {
  holder = input.featureValue(name);
  const MultiArray* array = holder ? holder->multiArrayValue() : nullptr;
  if (array == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch,
                     fmt::format("The input \"{}\" is required but not given", name));
  }
  return *array;
}

// The storage as raw bytes for its element type, used to tell whether an encoder output is the
// cached one. A type not listed in the switch yields an empty span.
std::span<const std::byte> storageBytes(const MultiArray& array) {
  switch (array.dataType()) {
    case DataType::float16:
      return std::as_bytes(array.storage<Half>());
    case DataType::float32:
      return std::as_bytes(array.storage<float>());
    case DataType::float64:
      return std::as_bytes(array.storage<double>());
    case DataType::int32:
      return std::as_bytes(array.storage<std::int32_t>());
    case DataType::int8:
      return std::as_bytes(array.storage<std::int8_t>());
  }
  return {};
}

// A [1, C, 1, S] cache as its rows of positions: channel c, position j at
// data[c · channelStride + j · positionStride].
struct CacheRows {
  // Exactly one of half and single is set. float16 storage is read through half; every other type
  // is read through single as float32.
  const Half* half = nullptr;
  const float* single = nullptr;
  std::size_t channelStride = 0;
  std::size_t positionStride = 0;

  // Dimensions 0 and 2 are 1 and play no part in the offset, so only the channel stride (dimension
  // 1) and the position stride (dimension 3) are kept.
  explicit CacheRows(const MultiArray& array)
      : channelStride(static_cast<std::size_t>(array.strides()[1])),
        positionStride(static_cast<std::size_t>(array.strides()[3])) {
    if (array.dataType() == DataType::float16) {
      half = array.storage<Half>().data();
    } else {
      single = array.storage<float>().data();
    }
  }
  float at(std::size_t channel, std::size_t position) const {
    const std::size_t offset = channel * channelStride + position * positionStride;
    // Example: with channelStride 448 and positionStride 1, channel 2 at position 5 reads element
    // 2·448 + 5 = 901.
    return half != nullptr ? half[offset].toFloat() : single[offset];
  }

  // scores[j] = Σ_c q[c] · cache[first + c, j] for j < span.
  void scores(std::size_t first, std::size_t channels, const float* q, std::size_t span,
              float* out) const {
    const Kernels& k = kernels();
    // With a position stride other than 1, positions are not contiguous, so each element is read
    // through at(). With stride 1 each channel is a contiguous row of positions, and the kernels
    // step from row to row by channelStride.
    if (positionStride != 1) {
      for (std::size_t j = 0; j < span; ++j) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += q[c] * at(first + c, j);
        out[j] = sum;
      }
    } else if (half != nullptr) {
      k.matVecTransposedHalf(half + first * channelStride, channels, span, channelStride, q, out);
    } else {
      k.matVecTransposed(single + first * channelStride, channels, span, channelStride, q, out);
    }
  }

  // out[c] = Σ_j weights[j] · cache[first + c, j] for c < channels.
  void mix(std::size_t first, std::size_t channels, const float* weights, std::size_t span,
           float* out) const {
    const Kernels& k = kernels();
    // Same split as scores: element by element for strided positions, otherwise one kernel call
    // over rows first to first + channels − 1, each channelStride apart.
    if (positionStride != 1) {
      for (std::size_t c = 0; c < channels; ++c) {
        float sum = 0;
        for (std::size_t j = 0; j < span; ++j) sum += weights[j] * at(first + c, j);
        out[c] = sum;
      }
    } else if (half != nullptr) {
      k.matVecHalf(half + first * channelStride, channels, span, channelStride, weights, out);
    } else {
      k.matVec(single + first * channelStride, channels, span, channelStride, weights, out);
    }
  }
};

// The value at flat index 0, read as float. NaN, infinities and magnitudes above 1e9 give −1, so
// the conversion to int64 stays defined and callers reject the result as negative. A fractional
// value truncates: 7.9 gives 7.
std::int64_t firstElement(const MultiArray& array) {
  const float value = elementAt(array, array.offsetOfFlatIndex(0));
  if (!std::isfinite(value) || std::fabs(value) > 1e9f) return -1;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Keys and values of every layer's cross-attention for one encoder output.
struct WhisperDecoderModel::CrossKeys {
  DataType dataType;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  std::vector<std::byte> source;
  std::vector<std::vector<float>> keys;    // per layer [W, d]
  std::vector<std::vector<float>> values;  // per layer [W, d]

  // Reuse needs the same type, shape, strides and every stored byte; a difference in any of them
  // rebuilds the keys.
  bool matches(const MultiArray& array) const {
    if (array.dataType() != dataType || array.shape() != shape || array.strides() != strides) {
      return false;
    }
    const auto bytes = storageBytes(array);
    return bytes.size() == source.size() &&
           std::memcmp(bytes.data(), source.data(), source.size()) == 0;
  }
};

ModelFactory WhisperDecoderModel::factory() {
  return [](const ModelManifest& manifest,
            const ModelConfiguration& configuration) -> std::shared_ptr<const ModelImplementation> {
    return std::make_shared<const WhisperDecoderModel>(manifest, configuration);
  };
}

// When computeThreads is positive, the thread count stays fixed and predict never consults
// StepPace. Otherwise StepPace picks counts from 1 up to the pool's threads.
WhisperDecoderModel::WhisperDecoderModel(const ModelManifest& manifest,
                                         const ModelConfiguration& configuration)
    : pool_(std::make_unique<whisper::WorkerPool>(effectiveThreads(configuration.computeThreads))),
      fixedThreads_(configuration.computeThreads > 0),
      stepPace_(std::make_unique<whisper::StepPace>(
          pool_->threads(),
          // Our own workers still on their way to sleep from the last step are not other load.
          [machine = whisper::machineReadyThreads(), pool = pool_.get()]() -> std::optional<int> {
            if (!machine) return std::nullopt;
            const auto ready = machine();
            if (!ready) return std::nullopt;
            // Subtracting awakeWorkers keeps this pool's own threads from counting as outside
            // load. The floor of 1 stands for the caller, which StepPace subtracts again. Example:
            // 9 ready threads with 4 workers awake gives 5, so StepPace sees 4 other threads.
            return std::max(*ready - pool->awakeWorkers(), 1);
          })) {
  useSingleThreadedBlas();
  const auto parameters = readNetworkParameters(manifest, true);
  layers_ = parameters.layers;
  heads_ = parameters.heads;
  const std::string where = (manifest.folder / ModelManifest::kFileName).string();
  const auto mismatch = [&](const std::string& what) {
    return ModelError(ModelError::Code::invalidManifest, fmt::format("{}: {}", where, what));
  };

  const auto ids = declaredShape(manifest, "input_ids", true, 1, false);
  const auto position = declaredShape(manifest, "cache_length", true, 1, false);
  const auto keyCache = declaredShape(manifest, "key_cache", true, 4, true);
  const auto valueCache = declaredShape(manifest, "value_cache", true, 4, true);
  const auto updateMask = declaredShape(manifest, "kv_cache_update_mask", true, 2, false);
  const auto padding = declaredShape(manifest, "decoder_key_padding_mask", true, 2, true);
  const auto encoder = declaredShape(manifest, "encoder_output_embeds", true, 4, true);
  const auto logits = declaredShape(manifest, "logits", false, 3, true);
  const auto keyUpdates = declaredShape(manifest, "key_cache_updates", false, 4, true);
  const auto valueUpdates = declaredShape(manifest, "value_cache_updates", false, 4, true);
  const auto& outputs = manifest.description.outputDescriptionsByName;

  // The key cache is [1, layers·d, 1, S]: dimension 1 stacks every layer's width, and dimension 3
  // is the cache positions S.
  const std::int64_t cacheWidth = keyCache[1];
  cacheLength_ = keyCache[3];
  frames_ = encoder[3];
  vocabulary_ = logits[2];
  if (ids != std::vector<std::int64_t>{1} || position != std::vector<std::int64_t>{1}) {
    throw mismatch("\"input_ids\" and \"cache_length\" must have the shape [1]");
  }
  if (keyCache[0] != 1 || keyCache[2] != 1 || valueCache != keyCache || cacheLength_ < 1 ||
      updateMask != std::vector<std::int64_t>{1, cacheLength_} || padding != updateMask) {
    throw mismatch("the caches must be [1, E, 1, S] and both masks [1, S]");
  }
  if (keyUpdates != std::vector<std::int64_t>{1, cacheWidth, 1, 1} || valueUpdates != keyUpdates) {
    throw mismatch("the cache updates must be [1, E, 1, 1]");
  }
  if (encoder[0] != 1 || encoder[2] != 1 || frames_ < 1 || logits[0] != 1 || logits[1] != 1) {
    throw mismatch("the encoder output must be [1, d, 1, W] and the logits [1, 1, V]");
  }
  // No token could be fed in or predicted.
  if (vocabulary_ < 1) throw mismatch("the logits must name at least one token");
  // Example: a cache width of 1536 over 4 layers gives a width of 384. That width must be
  // divisible by the heads (6 heads of 64) and must equal the encoder's dimension 1.
  if (cacheWidth % layers_ != 0) throw mismatch("the cache width is not a multiple of the layers");
  width_ = static_cast<int>(cacheWidth / layers_);
  if (width_ < 1 || width_ % heads_ != 0 || encoder[1] != width_) {
    throw mismatch(
        fmt::format("the cache width {} over {} layers and {} heads does not match "
                    "the encoder width {}",
                    cacheWidth, layers_, heads_, encoder[1]));
  }
  // The declared output types are kept so predict can emit its float results in them.
  logitsType_ = outputs.at("logits").multiArrayConstraint->dataType;
  updatesType_ = outputs.at("key_cache_updates").multiArrayConstraint->dataType;
  // The alignment output is optional. Without it, alignmentType_ stays empty and predict skips the
  // alignment entirely.
  if (outputs.contains("alignment_heads_weights")) {
    const auto alignment = declaredShape(manifest, "alignment_heads_weights", false, 2, true);
    if (alignment != std::vector<std::int64_t>{1, frames_}) {
      throw mismatch("\"alignment_heads_weights\" must be [1, W]");
    }
    alignmentType_ = outputs.at("alignment_heads_weights").multiArrayConstraint->dataType;
  }
  if (parameters.alignmentHeads) {
    // The weights are the mean over the heads: a head listed twice is still one head.
    for (const auto& head : *parameters.alignmentHeads) {
      if (std::find(alignmentHeads_.begin(), alignmentHeads_.end(), head) ==
          alignmentHeads_.end()) {
        alignmentHeads_.push_back(head);
      }
    }
  } else {
    // Without listed heads, every head of the upper half of the layers counts. Four layers of 6
    // heads give layers 2 and 3, 12 heads; a single layer gives all of layer 0.
    for (int l = layers_ / 2; l < layers_; ++l) {
      for (int h = 0; h < heads_; ++h) alignmentHeads_.emplace_back(l, h);
    }
  }

  const WeightReader weights(parameters.weights);
  {
    // The cross-attention keys and values of every layer with the copy of the encoder output
    // they belong to, the step's cache rows, scores and outputs; and what a caller holds to
    // decode one window: the key and value caches of every layer with their prefilled copies,
    // [1, layers·d, 1, S] each, and the alignment rows [S, W].
    const double w = static_cast<double>(frames_), d = width_, s = cacheLength_;
    // The count is summed in double, so products of large dimensions cannot overflow an integer.
    const double floats = w * d * (2.0 * layers_ + 2) + w * (heads_ + 1) + s * d * 2 + s * 3 +
                          static_cast<double>(vocabulary_) + 4.0 * layers_ * d + 16 * d +
                          4.0 * layers_ * d * s + s * w;
    requireWorkingMemory(manifest, floats * sizeof(float), weights.bytes());
  }
  const int d = width_;
  tokens_ = weights.matrix("embed_tokens.weight", vocabulary_, d);
  const auto* table = weights.find("embed_positions.weight");
  // A missing table, or one that is not two-dimensional, gives 0 positions and fails the check
  // below. The table may be longer than the cache but not shorter; predict indexes it by position
  // and bounds the position by this count.
  positionCount_ = table && table->shape.size() == 2 ? table->shape[0] : 0;
  if (positionCount_ < cacheLength_) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: the position table must cover the {} cache positions",
                                 parameters.weights.string(), cacheLength_));
  }
  positions_ = weights.tensor("embed_positions.weight", {positionCount_, d});
  for (int l = 0; l < layers_; ++l) {
    const std::string prefix = fmt::format("layers.{}.", l);
    auto self = weights.attention(prefix + "self_attn", d);
    auto cross = weights.attention(prefix + "encoder_attn", d);
    // The self-attention query, key and value projections are stacked into one 3d-row linear, so a
    // single phase yields qkv as query, key, value, each d wide. The cross-attention key and value
    // stay separate, since crossKeys applies them to the encoder output once.
    blocks_.push_back({weights.layerNorm(prefix + "self_attn_layer_norm", d),
                       stacked({self.query, self.key, self.value}), std::move(self.out),
                       weights.layerNorm(prefix + "encoder_attn_layer_norm", d),
                       std::move(cross.query), std::move(cross.key), std::move(cross.value),
                       std::move(cross.out), weights.layerNorm(prefix + "final_layer_norm", d),
                       weights.linear(prefix + "fc1", d, 4 * d, true),
                       weights.linear(prefix + "fc2", 4 * d, d, true)});
  }
  finalNorm_ = weights.layerNorm("layer_norm", d);
}

// The lock is held while building, so callers given the same new encoder output wait and then
// reuse one result rather than computing it twice. Returning a shared_ptr lets a prediction keep
// the keys it got even after another encoder output replaces lastCross_.
std::shared_ptr<const WhisperDecoderModel::CrossKeys> WhisperDecoderModel::crossKeys(
    const MultiArray& encoderOutput) const {
  const std::lock_guard lock(crossMutex_);
  if (lastCross_ && lastCross_->matches(encoderOutput)) return lastCross_;
  auto made = std::make_shared<CrossKeys>();
  made->dataType = encoderOutput.dataType();
  made->shape = encoderOutput.shape();
  made->strides = encoderOutput.strides();
  const auto bytes = storageBytes(encoderOutput);
  made->source.assign(bytes.begin(), bytes.end());
  // Every layer's cross key and value are [W, d] matrices, made by applying that layer's
  // projections to all W frames.
  const auto frames = readFrames(encoderOutput);  // [W, d]
  const auto size = static_cast<std::size_t>(frames_) * width_;
  std::vector<float> scratch;
  for (const Block& block : blocks_) {
    std::vector<float> keys(size), values(size);
    linear(block.crossKey, frames.data(), static_cast<std::size_t>(frames_), keys.data(), *pool_,
           scratch);
    linear(block.crossValue, frames.data(), static_cast<std::size_t>(frames_), values.data(),
           *pool_, scratch);
    made->keys.push_back(std::move(keys));
    made->values.push_back(std::move(values));
  }
  lastCross_ = std::move(made);
  return lastCross_;
}

// Buffers of one step, kept for the next.
struct WhisperDecoderModel::StepBuffers {
  // predict resizes these on every step, so a reused set keeps its capacity from earlier steps.
  std::vector<float> x, qkv, mixed, delta, crossQuery, hidden, normed, scores, mixing, crossWeights,
      logits, keyUpdates, valueUpdates, bias;
  std::vector<char> own;
};

WhisperDecoderModel::~WhisperDecoderModel() = default;

// Each concurrent prediction takes its own set. A new one is made only when none is spare, so the
// spare list grows to the largest number of overlapping calls.
std::unique_ptr<WhisperDecoderModel::StepBuffers> WhisperDecoderModel::takeBuffers() const {
  const std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return std::make_unique<StepBuffers>();
  auto buffers = std::move(spare_.back());
  spare_.pop_back();
  return buffers;
}

void WhisperDecoderModel::returnBuffers(std::unique_ptr<StepBuffers> buffers) const {
  const std::lock_guard lock(spareMutex_);
  spare_.push_back(std::move(buffers));
}

FeatureMap WhisperDecoderModel::predict(const FeatureProvider& input) const {
  WorkerPool& pool = *pool_;
  std::optional<FeatureValue> idsValue, positionValue, keyValue, valueValue, updateValue,
      paddingValue, encoderValue;
  const MultiArray& ids = requireArray(input, "input_ids", idsValue);
  const MultiArray& positionArray = requireArray(input, "cache_length", positionValue);
  const MultiArray& keyCache = requireArray(input, "key_cache", keyValue);
  const MultiArray& valueCache = requireArray(input, "value_cache", valueValue);
  const MultiArray& updateMask = requireArray(input, "kv_cache_update_mask", updateValue);
  const MultiArray& padding = requireArray(input, "decoder_key_padding_mask", paddingValue);
  const MultiArray& encoder = requireArray(input, "encoder_output_embeds", encoderValue);

  const std::int64_t token = firstElement(ids);
  const std::int64_t position = firstElement(positionArray);
  if (token < 0 || token >= vocabulary_) {
    throw ModelError(
        ModelError::Code::predictionFailed,
        fmt::format("The token {} is outside the vocabulary of {}", token, vocabulary_));
  }
  // The position selects a row of positions_, so it is bounded by the position table rather than
  // by the cache length.
  if (position < 0 || position >= positionCount_) {
    throw ModelError(ModelError::Code::predictionFailed,
                     fmt::format("The position {} is outside the {} the decoder knows", position,
                                 positionCount_));
  }
  const auto d = static_cast<std::size_t>(width_);
  const auto heads = static_cast<std::size_t>(heads_);
  const std::size_t headWidth = d / heads;
  const auto frames = static_cast<std::size_t>(frames_);
  const auto cacheLength = static_cast<std::size_t>(cacheLength_);
  const auto vocabulary = static_cast<std::size_t>(vocabulary_);
  // Example: a head width of 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));

  auto held = takeBuffers();
  StepBuffers& b = *held;
  const int threads = pool.threads();
  b.x.resize(d);
  b.qkv.resize(3 * d);
  b.mixed.resize(d);
  b.delta.resize(d);
  b.crossQuery.resize(d);
  b.hidden.resize(4 * d);
  // One d-wide row per thread, because each thread normalises the stream for itself within a
  // phase.
  b.normed.resize(static_cast<std::size_t>(threads) * d);
  b.scores.resize(heads * cacheLength);
  b.mixing.resize(heads * cacheLength);
  b.crossWeights.resize(static_cast<std::size_t>(layers_) * heads * frames);
  b.logits.resize(vocabulary);
  b.keyUpdates.resize(static_cast<std::size_t>(layers_) * d);
  b.valueUpdates.resize(b.keyUpdates.size());

  // The positions this step may attend to, with their bias, and whether each is this step's own
  // (its key and value stand in for the cache's). Only positions before the last open one are
  // read from the caches.
  b.bias.assign(cacheLength, -std::numeric_limits<float>::infinity());
  b.own.assign(cacheLength, 0);
  std::size_t span = 0;
  // Example: padding biases [0, 0, −10000, 0, −10000] open positions 0, 1 and 3, giving span 4.
  // Position 2 inside the span keeps −infinity.
  for (std::size_t j = 0; j < cacheLength; ++j) {
    const auto at = static_cast<std::int64_t>(j);
    const float bias = elementAt(padding, padding.offsetOf({0, at}));
    // Written as !(bias > kClosed) so that a NaN bias also closes its position.
    if (!(bias > kClosed)) continue;
    b.bias[j] = bias;
    b.own[j] = elementAt(updateMask, updateMask.offsetOf({0, at})) != 0.0f;
    span = j + 1;
  }

  const auto cross = crossKeys(encoder);
  const CacheRows keys(keyCache);
  const CacheRows values(valueCache);
  const Kernels& k = kernels();

  tokens_.widenRows(static_cast<std::size_t>(token), static_cast<std::size_t>(token) + 1,
                    b.x.data());
  // The stream starts as the token's embedding row plus the row of its position.
  k.add(b.x.data(), positions_.data() + static_cast<std::size_t>(position) * d, d);

  // The attention of head h of layer l over the self-attention caches, into b.mixed.
  const auto selfHead = [&](std::size_t l, std::size_t h) {
    const float* q = b.qkv.data() + h * headWidth;
    // qkv holds query, key and value d apart, so head h's own key and value sit d and 2d past its
    // query.
    const float* ownKey = q + d;
    const float* ownValue = q + 2 * d;
    float* mixed = b.mixed.data() + h * headWidth;
    // Every head writes its key and value into the updates at l·d + h·headWidth, whatever the
    // masks say.
    std::copy(ownKey, ownKey + headWidth, b.keyUpdates.data() + l * d + h * headWidth);
    std::copy(ownValue, ownValue + headWidth, b.valueUpdates.data() + l * d + h * headWidth);
    // With no open position, the head's output is zero.
    if (span == 0) {
      std::fill(mixed, mixed + headWidth, 0.0f);
      return;
    }
    float* scores = b.scores.data() + h * cacheLength;
    const std::size_t channel = l * d + h * headWidth;
    keys.scores(channel, headWidth, q, span, scores);
    float ownDot = 0;
    for (std::size_t c = 0; c < headWidth; ++c) ownDot += q[c] * ownKey[c];
    for (std::size_t j = 0; j < span; ++j) {
      // At the position this step writes, the cache does not yet hold this step's key, so that
      // score is replaced by q·ownKey.
      if (b.own[j]) scores[j] = ownDot;
      // Closed positions inside the span are set to exactly −infinity rather than score plus bias,
      // so softmax gives them zero weight whatever the cache holds there.
      scores[j] = b.bias[j] == -std::numeric_limits<float>::infinity()
                      ? b.bias[j]
                      : scores[j] * scale + b.bias[j];
    }
    k.softmax(scores, span);
    float* mixing = b.mixing.data() + h * cacheLength;
    float ownWeight = 0;
    // Example: span 3 with the own position at 2 and softmax weights p0, p1, p2 gives mixing [p0,
    // p1, 0] and an ownWeight of p2. The output is then p0·v0 + p1·v1 + p2·ownValue.
    for (std::size_t j = 0; j < span; ++j) {
      ownWeight += b.own[j] ? scores[j] : 0.0f;
      mixing[j] = b.own[j] ? 0.0f : scores[j];
    }
    values.mix(channel, headWidth, mixing, span, mixed);
    for (std::size_t c = 0; c < headWidth; ++c) mixed[c] += ownWeight * ownValue[c];
  };

  // The attention of head h of layer l over the encoder output, into b.mixed; its weights stay
  // for the alignment.
  const auto crossHead = [&](std::size_t l, std::size_t h) {
    const std::size_t column = h * headWidth;
    float* weights = b.crossWeights.data() + (l * heads + h) * frames;
    // weights[j] is the dot product of frame j's key slice at column with the head's query slice;
    // rows are d apart.
    k.matVec(cross->keys[l].data() + column, frames, headWidth, d, b.crossQuery.data() + column,
             weights);
    for (std::size_t j = 0; j < frames; ++j) weights[j] *= scale;
    k.softmax(weights, frames);
    // The softmaxed weights stay in crossWeights after mixing, because the alignment output reads
    // them.
    k.matVecTransposed(cross->values[l].data() + column, frames, headWidth, d, weights,
                       b.mixed.data() + column);
  };

  // Every layer as a sequence of phases (below), each split into pieces of rows or heads that
  // any thread takes; a phase starts once the one before it is done.
  enum Phase : std::size_t {
    selfProjection,  // query, key and value of the normed stream
    selfHeads,
    selfOutput,  // and the residual
    crossProjection,
    crossHeads,
    crossOutput,
    hiddenLayer,  // with its GELU
    outputLayer,
    phasesPerLayer
  };
  constexpr std::size_t kRowsPerPiece = 32;
  // Example: piecesOf(384) is 12, piecesOf(1152) is 36, and piecesOf(100) is 4 (the last piece
  // holds 4 rows).
  const auto piecesOf = [](std::size_t rows) { return (rows + kRowsPerPiece - 1) / kRowsPerPiece; };
  constexpr std::size_t kWordsPerPiece = 1024;
  std::vector<std::size_t> pieces;
  for (int l = 0; l < layers_; ++l) {
    // Pieces are listed per layer in Phase order, so phase p is layer p / phasesPerLayer of kind p
    // % phasesPerLayer. Both head phases take one piece per head.
    pieces.insert(pieces.end(), {piecesOf(3 * d), heads, piecesOf(d), piecesOf(d), heads,
                                 piecesOf(d), piecesOf(4 * d), piecesOf(d)});
  }
  // One more phase follows all the layers. Example: a vocabulary of 3000 gives 3 pieces, the last
  // holding 952 words.
  pieces.push_back((vocabulary + kWordsPerPiece - 1) / kWordsPerPiece);  // the logits

  // The normed stream each thread last computed, by phase.
  std::vector<std::size_t> normedPhase(static_cast<std::size_t>(threads), SIZE_MAX);
  const auto started = std::chrono::steady_clock::now();
  // With a fixed count every thread shares the step; otherwise StepPace decides from the load and
  // from past step times.
  const int sharing = fixedThreads_ ? threads : stepPace_->choose(started);
  pool.runPhases(
      pieces,
      [&](int thread, std::size_t phase, std::size_t piece) {
        const auto t = static_cast<std::size_t>(thread);
        float* normed = b.normed.data() + t * d;
        const std::size_t l = phase / phasesPerLayer;
        // A thread taking several pieces of one phase normalises b.x only once. b.x changes only
        // in the three output phases, which normalise nothing, so the row stays valid throughout
        // its phase.
        const auto normedBy = [&](const LayerNorm& norm) {
          if (normedPhase[t] == phase) return;
          k.layerNorm(b.x.data(), norm.gamma.data(), norm.beta.data(), d, normed);
          normedPhase[t] = phase;
        };
        // A piece covers rows begin to begin + 31; rowsUpTo cuts the last piece short at the
        // matrix's row count.
        const std::size_t begin = piece * kRowsPerPiece;
        const auto rowsUpTo = [&](std::size_t rows) {
          return std::min(rows, begin + kRowsPerPiece);
        };
        // The phase index layers_·phasesPerLayer is the one after the last layer: it computes the
        // logits.
        if (l == static_cast<std::size_t>(layers_)) {
          // The logits reuse the token embedding as their weights.
          normedBy(finalNorm_);
          const std::size_t first = piece * kWordsPerPiece;
          const std::size_t count = std::min(vocabulary, first + kWordsPerPiece) - first;
          if (tokens_.isHalf()) {
            k.matVecHalf(tokens_.half.data() + first * d, count, d, d, normed,
                         b.logits.data() + first);
          } else {
            k.matVec(tokens_.single.data() + first * d, count, d, d, normed,
                     b.logits.data() + first);
          }
          return;
        }
        const Block& block = blocks_[l];
        // Rows begin to end of the layer, applied to `from`, land in delta and are added to the
        // same rows of x. Pieces cover disjoint rows, so no two threads write the same element of
        // x.
        const auto residual = [&](const Linear& layer, const float* from) {
          const std::size_t end = rowsUpTo(d);
          linearRows(layer, from, begin, end, b.delta.data());
          k.add(b.x.data() + begin, b.delta.data() + begin, end - begin);
        };
        switch (static_cast<Phase>(phase % phasesPerLayer)) {
          case selfProjection:
            normedBy(block.attentionNorm);
            linearRows(block.selfQkv, normed, begin, rowsUpTo(3 * d), b.qkv.data());
            break;
          case selfHeads:
            // In the head phases, the piece number is the head number.
            selfHead(l, piece);
            break;
          case selfOutput:
            residual(block.selfOut, b.mixed.data());
            break;
          case crossProjection:
            normedBy(block.crossNorm);
            linearRows(block.crossQuery, normed, begin, rowsUpTo(d), b.crossQuery.data());
            break;
          case crossHeads:
            crossHead(l, piece);
            break;
          case crossOutput:
            residual(block.crossOut, b.mixed.data());
            break;
          case hiddenLayer:
            normedBy(block.mlpNorm);
            linearRows(block.fc1, normed, begin, rowsUpTo(4 * d), b.hidden.data());
            // GELU is applied only to this piece's rows, which no other piece touches.
            k.gelu(b.hidden.data() + begin, rowsUpTo(4 * d) - begin);
            break;
          case outputLayer:
            residual(block.fc2, b.hidden.data());
            break;
          // Unreachable, because the phase is taken modulo phasesPerLayer; the case only keeps the
          // switch over every enumerator.
          case phasesPerLayer:
            break;
        }
      },
      sharing);

  // A time is recorded only when StepPace chose the count, so it can compare counts.
  if (!fixedThreads_) stepPace_->record(sharing, std::chrono::steady_clock::now() - started);

  FeatureMap outputs;
  outputs.emplace("logits", FeatureValue(arrayOf(b.logits, {1, 1, vocabulary_}, logitsType_)));
  const std::int64_t cacheWidth = static_cast<std::int64_t>(layers_) * width_;
  outputs.emplace("key_cache_updates",
                  FeatureValue(arrayOf(b.keyUpdates, {1, cacheWidth, 1, 1}, updatesType_)));
  outputs.emplace("value_cache_updates",
                  FeatureValue(arrayOf(b.valueUpdates, {1, cacheWidth, 1, 1}, updatesType_)));
  // The alignment is the mean of the chosen heads' cross-attention weights, one per frame.
  if (alignmentType_) {
    std::vector<float> alignment(frames, 0.0f);
    for (int l = 0; l < layers_; ++l) {
      for (int h = 0; h < heads_; ++h) {
        if (std::find(alignmentHeads_.begin(), alignmentHeads_.end(), std::pair{l, h}) !=
            alignmentHeads_.end()) {
          k.add(alignment.data(),
                b.crossWeights.data() + (static_cast<std::size_t>(l) * heads + h) * frames, frames);
        }
      }
    }
    // alignmentHeads_ has no duplicates, so each head weighs equally in the mean.
    const float inverse = 1.0f / static_cast<float>(alignmentHeads_.size());
    for (auto& weight : alignment) weight *= inverse;
    outputs.emplace("alignment_heads_weights",
                    FeatureValue(arrayOf(alignment, {1, frames_}, *alignmentType_)));
  }
  // The buffers go back to the spare list for the next call.
  returnBuffers(std::move(held));
  return outputs;
}

}  // namespace platform::ml
