#include "platform/ml/whisper/WhisperDecoderModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cblas.h>
#include <fmt/format.h>

#include "platform/ml/ModelError.h"

namespace platform::ml {

using namespace whisper;

namespace {

// Self-attention scores at or below this are closed positions.
constexpr float kClosed = -10000.0f;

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

// Channels [first, first + count) of a [1, C, 1, S] array at position `position`.
void readColumn(const MultiArray& array, std::int64_t first, std::int64_t count,
                std::int64_t position, float* out) {
  const std::int64_t channelStride = array.strides()[1];
  const std::int64_t base = first * channelStride + position * array.strides()[3];
  if (array.dataType() == DataType::float16) {
    const auto values = array.storage<Half>();
    for (std::int64_t c = 0; c < count; ++c) {
      out[c] = values[static_cast<std::size_t>(base + c * channelStride)].toFloat();
    }
  } else {
    const auto values = array.storage<float>();
    for (std::int64_t c = 0; c < count; ++c) {
      out[c] = values[static_cast<std::size_t>(base + c * channelStride)];
    }
  }
}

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

WhisperDecoderModel::WhisperDecoderModel(const ModelManifest& manifest,
                                         const ModelConfiguration& configuration)
    : pool_(std::make_unique<whisper::WorkerPool>(effectiveThreads(configuration.computeThreads))) {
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
  if (cacheWidth % layers_ != 0) throw mismatch("the cache width is not a multiple of the layers");
  width_ = static_cast<int>(cacheWidth / layers_);
  if (width_ < 1 || width_ % heads_ != 0 || encoder[1] != width_) {
    throw mismatch(
        fmt::format("the cache width {} over {} layers and {} heads does not match "
                    "the encoder width {}",
                    cacheWidth, layers_, heads_, encoder[1]));
  }
  logitsType_ = outputs.at("logits").multiArrayConstraint->dataType;
  updatesType_ = outputs.at("key_cache_updates").multiArrayConstraint->dataType;
  if (outputs.contains("alignment_heads_weights")) {
    const auto alignment = declaredShape(manifest, "alignment_heads_weights", false, 2, true);
    if (alignment != std::vector<std::int64_t>{1, frames_}) {
      throw mismatch("\"alignment_heads_weights\" must be [1, W]");
    }
    alignmentType_ = outputs.at("alignment_heads_weights").multiArrayConstraint->dataType;
  }
  if (parameters.alignmentHeads) {
    alignmentHeads_ = *parameters.alignmentHeads;
  } else {
    for (int l = layers_ / 2; l < layers_; ++l) {
      for (int h = 0; h < heads_; ++h) alignmentHeads_.emplace_back(l, h);
    }
  }

  const WeightReader weights(parameters.weights);
  {
    // The cross-attention keys and values of every layer with the copy of the encoder output
    // they belong to, the step's cache rows, scores and outputs.
    const double w = static_cast<double>(frames_), d = width_, s = cacheLength_;
    const double floats = w * d * (2.0 * layers_ + 2) + w * (heads_ + 1) + s * d * 2 + s * 3 +
                          static_cast<double>(vocabulary_) + 4.0 * layers_ * d + 16 * d;
    requireWorkingMemory(manifest, floats * sizeof(float), weights.bytes());
  }
  const int d = width_;
  tokens_ = weights.tensor("embed_tokens.weight", {vocabulary_, d});
  const auto* table = weights.find("embed_positions.weight");
  positionCount_ = table && table->shape.size() == 2 ? table->shape[0] : 0;
  if (positionCount_ < cacheLength_) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: the position table must cover the {} cache positions",
                                 parameters.weights.string(), cacheLength_));
  }
  positions_ = weights.tensor("embed_positions.weight", {positionCount_, d});
  for (int l = 0; l < layers_; ++l) {
    const std::string prefix = fmt::format("layers.{}.", l);
    blocks_.push_back({weights.layerNorm(prefix + "self_attn_layer_norm", d),
                       weights.attention(prefix + "self_attn", d),
                       weights.layerNorm(prefix + "encoder_attn_layer_norm", d),
                       weights.attention(prefix + "encoder_attn", d),
                       weights.layerNorm(prefix + "final_layer_norm", d),
                       weights.linear(prefix + "fc1", d, 4 * d, true),
                       weights.linear(prefix + "fc2", 4 * d, d, true)});
  }
  finalNorm_ = weights.layerNorm("layer_norm", d);
}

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
  const auto frames = readFrames(encoderOutput);  // [W, d]
  const auto size = static_cast<std::size_t>(frames_) * width_;
  for (const Block& block : blocks_) {
    std::vector<float> keys(size), values(size);
    linear(block.cross.key, frames.data(), static_cast<std::size_t>(frames_), keys.data(), *pool_);
    linear(block.cross.value, frames.data(), static_cast<std::size_t>(frames_), values.data(),
           *pool_);
    made->keys.push_back(std::move(keys));
    made->values.push_back(std::move(values));
  }
  lastCross_ = std::move(made);
  return lastCross_;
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
  if (position < 0 || position >= positionCount_) {
    throw ModelError(ModelError::Code::predictionFailed,
                     fmt::format("The position {} is outside the {} the decoder knows", position,
                                 positionCount_));
  }
  const int d = width_;
  const int headWidth = d / heads_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));

  // The positions this step may attend to, and whether each is this step's own.
  std::vector<std::int64_t> open;
  std::vector<float> openBias;
  std::vector<bool> isOwn;
  for (std::int64_t j = 0; j < cacheLength_; ++j) {
    const float bias = elementAt(padding, padding.offsetOf({0, j}));
    if (!(bias > kClosed)) continue;
    open.push_back(j);
    openBias.push_back(bias);
    isOwn.push_back(elementAt(updateMask, updateMask.offsetOf({0, j})) != 0.0f);
  }
  const std::size_t openCount = open.size();

  const auto cross = crossKeys(encoder);

  std::vector<float> x(static_cast<std::size_t>(d));
  for (int c = 0; c < d; ++c) {
    x[c] = tokens_[static_cast<std::size_t>(token * d + c)] +
           positions_[static_cast<std::size_t>(position * d + c)];
  }
  std::vector<float> normed(d), q(d), k(d), v(d), mixed(d), delta(d), hidden(4 * d);
  std::vector<float> keys(openCount * d), values(openCount * d), scores(openCount);
  std::vector<float> crossScores(static_cast<std::size_t>(frames_) * heads_);
  std::vector<float> keyUpdates(static_cast<std::size_t>(layers_) * d);
  std::vector<float> valueUpdates(keyUpdates.size());
  std::vector<float> alignment(static_cast<std::size_t>(frames_), 0.0f);

  for (int l = 0; l < layers_; ++l) {
    const Block& block = blocks_[static_cast<std::size_t>(l)];
    layerNorm(block.attentionNorm, x.data(), 1, d, normed.data(), pool);
    linear(block.attention.query, normed.data(), 1, q.data(), pool);
    linear(block.attention.key, normed.data(), 1, k.data(), pool);
    linear(block.attention.value, normed.data(), 1, v.data(), pool);
    std::copy(k.begin(), k.end(), keyUpdates.begin() + l * d);
    std::copy(v.begin(), v.end(), valueUpdates.begin() + l * d);
    for (std::size_t i = 0; i < openCount; ++i) {
      if (isOwn[i]) {
        std::copy(k.begin(), k.end(), keys.begin() + static_cast<std::ptrdiff_t>(i * d));
        std::copy(v.begin(), v.end(), values.begin() + static_cast<std::ptrdiff_t>(i * d));
      } else {
        readColumn(keyCache, static_cast<std::int64_t>(l) * d, d, open[i], keys.data() + i * d);
        readColumn(valueCache, static_cast<std::int64_t>(l) * d, d, open[i], values.data() + i * d);
      }
    }
    std::fill(mixed.begin(), mixed.end(), 0.0f);
    for (int h = 0; h < heads_; ++h) {
      const int column = h * headWidth;
      for (std::size_t i = 0; i < openCount; ++i) {
        float dot = 0;
        for (int c = 0; c < headWidth; ++c) dot += q[column + c] * keys[i * d + column + c];
        scores[i] = dot * scale + openBias[i];
      }
      softmax(scores.data(), openCount);
      for (std::size_t i = 0; i < openCount; ++i) {
        for (int c = 0; c < headWidth; ++c) {
          mixed[column + c] += scores[i] * values[i * d + column + c];
        }
      }
    }
    linear(block.attention.out, mixed.data(), 1, delta.data(), pool);
    addInPlace(x.data(), delta.data(), d);

    layerNorm(block.crossNorm, x.data(), 1, d, normed.data(), pool);
    linear(block.cross.query, normed.data(), 1, q.data(), pool);
    const auto& crossKeys = cross->keys[static_cast<std::size_t>(l)];
    const auto& crossValues = cross->values[static_cast<std::size_t>(l)];
    const int frames = static_cast<int>(frames_);
    // Heads in parallel; each keeps its weights over the frames for the alignment.
    pool.parallelFor(static_cast<std::size_t>(heads_), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t h = first; h < last; ++h) {
        const std::size_t column = h * headWidth;
        float* weights = crossScores.data() + h * frames_;
        cblas_sgemv(CblasRowMajor, CblasNoTrans, frames, headWidth, scale,
                    crossKeys.data() + column, d, q.data() + column, 1, 0.0f, weights, 1);
        softmax(weights, static_cast<std::size_t>(frames_));
        cblas_sgemv(CblasRowMajor, CblasTrans, frames, headWidth, 1.0f, crossValues.data() + column,
                    d, weights, 1, 0.0f, mixed.data() + column, 1);
      }
    });
    for (int h = 0; h < heads_; ++h) {
      if (std::find(alignmentHeads_.begin(), alignmentHeads_.end(), std::pair{l, h}) !=
          alignmentHeads_.end()) {
        addInPlace(alignment.data(), crossScores.data() + static_cast<std::size_t>(h) * frames_,
                   alignment.size());
      }
    }
    linear(block.cross.out, mixed.data(), 1, delta.data(), pool);
    addInPlace(x.data(), delta.data(), d);

    layerNorm(block.mlpNorm, x.data(), 1, d, normed.data(), pool);
    linear(block.fc1, normed.data(), 1, hidden.data(), pool);
    gelu(hidden.data(), hidden.size(), pool);
    linear(block.fc2, hidden.data(), 1, delta.data(), pool);
    addInPlace(x.data(), delta.data(), d);
  }
  layerNorm(finalNorm_, x.data(), 1, d, normed.data(), pool);
  std::vector<float> logits(static_cast<std::size_t>(vocabulary_));
  pool.parallelFor(static_cast<std::size_t>(vocabulary_), 1024,
                   [&](std::size_t begin, std::size_t end) {
                     cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(end - begin), d,
                                 1.0f, tokens_.data() + begin * d, d, normed.data(), 1, 0.0f,
                                 logits.data() + begin, 1);
                   });

  FeatureMap outputs;
  outputs.emplace("logits", FeatureValue(arrayOf(logits, {1, 1, vocabulary_}, logitsType_)));
  const std::int64_t cacheWidth = static_cast<std::int64_t>(layers_) * d;
  outputs.emplace("key_cache_updates",
                  FeatureValue(arrayOf(keyUpdates, {1, cacheWidth, 1, 1}, updatesType_)));
  outputs.emplace("value_cache_updates",
                  FeatureValue(arrayOf(valueUpdates, {1, cacheWidth, 1, 1}, updatesType_)));
  if (alignmentType_) {
    const float inverse = 1.0f / static_cast<float>(alignmentHeads_.size());
    for (auto& weight : alignment) weight *= inverse;
    outputs.emplace("alignment_heads_weights",
                    FeatureValue(arrayOf(alignment, {1, frames_}, *alignmentType_)));
  }
  return outputs;
}

}  // namespace platform::ml
