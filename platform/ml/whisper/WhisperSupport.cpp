/*
 * Reads and checks the parameters, declared feature shapes and working-memory needs that a Whisper
 * encoder or decoder manifest gives, and loads its weights. Manifest problems are raised as
 * ModelError invalidManifest, prefixed with the manifest file's path. WeightReader checks each
 * tensor's exact shape before loading it. It builds layers bottom-up: matrix and tensor feed
 * linear and layerNorm, and linear feeds attention. The frame helpers convert between [1, C, 1, T]
 * multi-arrays of any strides and dense [T, C] float buffers with the channel varying fastest.
 */
#include "platform/ml/whisper/WhisperSupport.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/ModelError.h"

namespace platform::ml::whisper {

namespace {

// The manifest file's path, put in front of every message this file raises so the user can see
// which model is at fault.
std::string where(const ModelManifest& manifest) {
  return (manifest.folder / ModelManifest::kFileName).string();
}

// Accepts only 1 to 4096, so 0 or 5000 throws. The range also guarantees that the narrowing cast
// below keeps the value.
int requirePositive(const json::ObjectReader& reader, std::string_view key) {
  const std::int64_t value = reader.requireInteger(key);
  if (value < 1 || value > 4096) {
    throw JsonError(reader.pathOf(key) + ": expected a whole number from 1 to 4096");
  }
  return static_cast<int>(value);
}

}  // namespace

// A JsonError from any step below is caught at the end and raised again as ModelError
// invalidManifest with the manifest path in front. When allowAlignmentHeads is false, an
// "alignmentHeads" key counts as unknown and is refused.
NetworkParameters readNetworkParameters(const ModelManifest& manifest, bool allowAlignmentHeads) {
  try {
    if (!manifest.parameters.is_object()) {
      throw JsonError(fmt::format("the manifest has no \"{}\" parameters", manifest.kind));
    }
    const json::ObjectReader reader(manifest.parameters, manifest.kind);
    if (allowAlignmentHeads) {
      reader.rejectUnknownKeys({"weights", "layers", "heads", "alignmentHeads"});
    } else {
      reader.rejectUnknownKeys({"weights", "layers", "heads"});
    }
    NetworkParameters parameters;
    const std::string weights = reader.requireString("weights");
    const std::filesystem::path name(weights);
    // The weights name must be a single entry of the model folder. "sub/w.safetensors" has a
    // parent path, "." and ".." would name the folder or its parent, and an embedded NUL would cut
    // the name short. All are refused, so the joined path below stays inside manifest.folder.
    if (weights.empty() || name.has_parent_path() || weights == "." || weights == ".." ||
        weights.find('/') != std::string::npos || weights.find('\0') != std::string::npos) {
      throw JsonError(reader.pathOf("weights") + ": expected a file name inside the model folder");
    }
    parameters.weights = manifest.folder / name;
    // Layers and heads are read before the alignment heads because each pair is bounds-checked
    // against them.
    parameters.layers = requirePositive(reader, "layers");
    parameters.heads = requirePositive(reader, "heads");
    // An absent key leaves alignmentHeads as nullopt. A present but empty list is refused further
    // down.
    if (allowAlignmentHeads && reader.has("alignmentHeads")) {
      std::vector<std::pair<int, int>> heads;
      const auto& list = reader.requireArray("alignmentHeads");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& pair = list[i];
        const auto path = fmt::format("{}[{}]", reader.pathOf("alignmentHeads"), i);
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
            !pair[1].is_number_integer()) {
          throw JsonError(path + ": expected [layer, head]");
        }
        const auto layer = pair[0].get<std::int64_t>();
        const auto head = pair[1].get<std::int64_t>();
        // Each pair must lie in [0, layers) × [0, heads). With 4 layers and 6 heads, [3, 5] passes
        // and [4, 0] throws.
        if (layer < 0 || layer >= parameters.layers || head < 0 || head >= parameters.heads) {
          throw JsonError(path + ": no such layer and head");
        }
        heads.emplace_back(static_cast<int>(layer), static_cast<int>(head));
      }
      if (heads.empty()) throw JsonError(reader.pathOf("alignmentHeads") + ": expected a head");
      parameters.alignmentHeads = std::move(heads);
    }
    return parameters;
  } catch (const JsonError& error) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: {}", where(manifest), error.what()));
  }
}

// Looks the feature up in either the input or the output descriptions. It must be a multi-array
// with a shape constraint. A floating feature may be float16 or float32, and any other feature
// must be int32. The declared shape is returned only when its rank matches.
std::vector<std::int64_t> declaredShape(const ModelManifest& manifest, std::string_view name,
                                        bool isInput, std::size_t rank, bool floating) {
  const auto& features = isInput ? manifest.description.inputDescriptionsByName
                                 : manifest.description.outputDescriptionsByName;
  const auto found = features.find(std::string(name));
  const char* side = isInput ? "input" : "output";
  if (found == features.end() || found->second.type != FeatureType::multiArray ||
      !found->second.multiArrayConstraint) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: a {} kind needs the multi-array {} \"{}\" with its shape",
                                 where(manifest), manifest.kind, side, name));
  }
  const auto& constraint = *found->second.multiArrayConstraint;
  const bool typeFits = floating ? (constraint.dataType == DataType::float16 ||
                                    constraint.dataType == DataType::float32)
                                 : constraint.dataType == DataType::int32;
  if (!typeFits || constraint.shape.size() != rank) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: the {} \"{}\" must be {} of rank {}", where(manifest), side,
                                 name, floating ? "float16 or float32" : "int32", rank));
  }
  return constraint.shape;
}

// The budget is 64 MiB plus 4 bytes for each byte of weights, so 10 MiB of weights allow 104 MiB.
// Writing the test as !(bytes <= budget) also refuses a NaN byte count.
void requireWorkingMemory(const ModelManifest& manifest, double bytes, std::uint64_t weightBytes) {
  const double budget =
      kWorkingFloorBytes + kWorkingBytesPerWeightByte * static_cast<double>(weightBytes);
  if (!(bytes <= budget)) {
    constexpr double kMiB = 1024.0 * 1024.0;
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: the declared shapes need {:.0f} MiB of working memory, more "
                                 "than {} bytes of weights allow ({:.0f} MiB)",
                                 where(manifest), bytes / kMiB, weightBytes, budget / kMiB));
  }
}

// Sums the byte span of each tensor listed in the file.
std::uint64_t WeightReader::bytes() const {
  std::uint64_t total = 0;
  for (const auto& [name, tensor] : file_.tensors()) total += tensor.end - tensor.begin;
  return total;
}

namespace {

// Looks up the tensor and compares whole shape vectors, so both the rank and every dimension must
// match. The returned reference points into file.
const SafetensorsFile::Tensor& requireShape(const SafetensorsFile& file, const std::string& name,
                                            const std::vector<std::int64_t>& shape) {
  const auto* found = file.find(name);
  if (found == nullptr) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("{}: the tensor \"{}\" is missing", file.path().string(), name));
  }
  if (found->shape != shape) {
    throw ModelError(
        ModelError::Code::invalidManifest,
        fmt::format("{}: the tensor \"{}\" has the shape {}, not {}", file.path().string(), name,
                    describeShape(found->shape), describeShape(shape)));
  }
  return *found;
}

}  // namespace

// The shape is checked first, and only then are the values read as floats through the file.
std::vector<float> WeightReader::tensor(const std::string& name,
                                        const std::vector<std::int64_t>& shape) const {
  requireShape(file_, name, shape);
  return file_.floats(name);
}

Weights WeightReader::matrix(const std::string& name, std::int64_t rows, std::int64_t cols,
                             const std::vector<std::int64_t>& shape) const {
  // A non-empty shape overrides the implied {rows, cols} for the check only. Rows and cols are
  // still recorded as given.
  const auto& found = requireShape(file_, name, shape.empty() ? std::vector{rows, cols} : shape);
  Weights weights;
  weights.rows = static_cast<int>(rows);
  weights.cols = static_cast<int>(cols);
  // float16 tensors are copied raw into Half storage, keeping half precision. Any other dtype is
  // converted to floats in single.
  if (found.dtype == SafetensorsFile::DType::f16) {
    const auto bytes = file_.bytes(name);
    // The element count comes from the byte count, and a trailing partial element would be
    // dropped.
    weights.half.resize(bytes.size() / sizeof(Half));
    // An empty vector's storage may be no pointer at all.
    if (!weights.half.empty()) {
      std::memcpy(weights.half.data(), bytes.data(), weights.half.size() * sizeof(Half));
    }
  } else {
    weights.single = file_.floats(name);
  }
  return weights;
}

// The weight is stored as [out, in], and the bias, when asked for, has shape {out}. Without a
// bias, layer.bias is left as default-constructed.
Linear WeightReader::linear(const std::string& prefix, int in, int out, bool bias) const {
  Linear layer;
  layer.in = in;
  layer.out = out;
  layer.weight = matrix(prefix + ".weight", out, in);
  if (bias) layer.bias = tensor(prefix + ".bias", {out});
  return layer;
}

LayerNorm WeightReader::layerNorm(const std::string& prefix, int width) const {
  // The weight is read before the bias, and both have shape {width}.
  return {tensor(prefix + ".weight", {width}), tensor(prefix + ".bias", {width})};
}

Attention WeightReader::attention(const std::string& prefix, int width) const {
  // All four projections are width × width. Only the key projection is read without a bias.
  return {linear(prefix + ".q_proj", width, width, true),
          linear(prefix + ".k_proj", width, width, false),
          linear(prefix + ".v_proj", width, width, true),
          linear(prefix + ".out_proj", width, width, true)};
}

// offset is a raw storage index, usually computed from strides, and the caller must keep it inside
// the storage. A data type not listed falls through to 0.
float elementAt(const MultiArray& array, std::int64_t offset) {
  const auto index = static_cast<std::size_t>(offset);
  switch (array.dataType()) {
    case DataType::float16:
      return array.storage<Half>()[index].toFloat();
    case DataType::float32:
      return array.storage<float>()[index];
    case DataType::float64:
      return static_cast<float>(array.storage<double>()[index]);
    case DataType::int32:
      return static_cast<float>(array.storage<std::int32_t>()[index]);
    case DataType::int8:
      return static_cast<float>(array.storage<std::int8_t>()[index]);
  }
  return 0;
}

// Dimensions 0 and 2 are taken to be 1. Reading through the strides of dimensions 1 and 3 lets
// non-contiguous arrays work. For example, with C = 2 the element (c = 1, t = 2) goes to dense[5]
// from offset channelStride + 2 × frameStride.
std::vector<float> readFrames(const MultiArray& array) {
  const auto& shape = array.shape();
  const std::int64_t channels = shape[1];
  const std::int64_t frames = shape[3];
  const std::int64_t channelStride = array.strides()[1];
  const std::int64_t frameStride = array.strides()[3];
  std::vector<float> dense(static_cast<std::size_t>(channels * frames));
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t t = 0; t < frames; ++t) {
      dense[static_cast<std::size_t>(t * channels + c)] =
          elementAt(array, c * channelStride + t * frameStride);
    }
  }
  return dense;
}

// Writes a fresh contiguous array in channel-major order: input frames[t × channels + c] goes to
// out[c × count + t]. With 2 channels and count 3, frames[2] (t = 1, c = 0) lands in out[1]. Every
// data type other than float16 is written as float storage.
MultiArray writeFrames(const float* frames, std::int64_t count, std::int64_t channels,
                       DataType dataType) {
  MultiArray array({1, channels, 1, count}, dataType);
  if (dataType == DataType::float16) {
    auto out = array.storage<Half>();
    for (std::int64_t c = 0; c < channels; ++c) {
      for (std::int64_t t = 0; t < count; ++t) {
        out[static_cast<std::size_t>(c * count + t)] = Half(frames[t * channels + c]);
      }
    }
  } else {
    auto out = array.storage<float>();
    for (std::int64_t c = 0; c < channels; ++c) {
      for (std::int64_t t = 0; t < count; ++t) {
        out[static_cast<std::size_t>(c * count + t)] = frames[t * channels + c];
      }
    }
  }
  return array;
}

// Values are copied in order into the new array's storage, which must hold at least values.size()
// elements. Every data type other than float16 is written as float.
MultiArray arrayOf(const std::vector<float>& values, std::vector<std::int64_t> shape,
                   DataType dataType) {
  MultiArray array(std::move(shape), dataType);
  if (dataType == DataType::float16) {
    auto out = array.storage<Half>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = Half(values[i]);
  } else {
    auto out = array.storage<float>();
    std::copy(values.begin(), values.end(), out.begin());
  }
  return array;
}

}  // namespace platform::ml::whisper
