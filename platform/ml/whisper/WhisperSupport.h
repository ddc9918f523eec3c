#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/whisper/SafetensorsFile.h"
#include "platform/ml/whisper/WhisperKernels.h"

namespace platform::ml::whisper {

// The parameters both network kinds take from their manifest:
//   "whisper-encoder": { "weights": "weights.safetensors", "layers": 4, "heads": 6 }
//   "whisper-decoder": { ..., "alignmentHeads": [[2, 0], [3, 5]] }
struct NetworkParameters {
  std::filesystem::path weights;  // inside the model folder
  int layers = 0;
  int heads = 0;
  // (layer, head) pairs; absent when the manifest names none.
  std::optional<std::vector<std::pair<int, int>>> alignmentHeads;
};

// Throws ModelError (invalidManifest) for missing or malformed parameters, or a weights name
// that is not a plain file name in the model folder.
NetworkParameters readNetworkParameters(const ModelManifest& manifest, bool allowAlignmentHeads);

// The declared multi-array shape of a feature; throws ModelError (invalidManifest) when the
// feature is missing, not a multi-array, not of a floating or int32 type as `floating` asks, or
// not of rank `rank`.
std::vector<std::int64_t> declaredShape(const ModelManifest& manifest, std::string_view name,
                                        bool isInput, std::size_t rank, bool floating);

// The working memory one prediction of a network may need beyond its inputs and outputs: a floor,
// and more for every byte of weights held. Real networks need far less than their weights; a
// manifest of a few lines over a few kilobytes of weights cannot ask for gigabytes.
inline constexpr double kWorkingFloorBytes = 64.0 * 1024 * 1024;
inline constexpr double kWorkingBytesPerWeightByte = 4.0;

// Throws ModelError (invalidManifest) when `bytes` of working memory is more than `weightBytes`
// of weights allow.
void requireWorkingMemory(const ModelManifest& manifest, double bytes, std::uint64_t weightBytes);

struct Attention {
  Linear query, key, value, out;
};

// Reads tensors by name and checks each shape before use.
class WeightReader {
 public:
  explicit WeightReader(const std::filesystem::path& file) : file_(SafetensorsFile::open(file)) {}

  const SafetensorsFile::Tensor* find(std::string_view name) const { return file_.find(name); }
  // The bytes every tensor of the file takes.
  std::uint64_t bytes() const;
  std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) const;
  // A [rows, cols] matrix (of that shape, or of `shape` when given) in the precision it is
  // stored in.
  Weights matrix(const std::string& name, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::int64_t>& shape = {}) const;
  Linear linear(const std::string& prefix, int in, int out, bool bias) const;
  LayerNorm layerNorm(const std::string& prefix, int width) const;
  Attention attention(const std::string& prefix, int width) const;

 private:
  SafetensorsFile file_;
};

// [1, C, 1, T] (any strides, float16 or float32) into a dense [T, C] buffer.
std::vector<float> readFrames(const MultiArray& array);
// A dense [T, C] buffer into a new [1, C, 1, T] array of `dataType`.
MultiArray writeFrames(const float* frames, std::int64_t count, std::int64_t channels,
                       DataType dataType);
// One element of a floating or integer array at a storage offset.
float elementAt(const MultiArray& array, std::int64_t offset);
// A dense vector into a new array of `shape` and `dataType`.
MultiArray arrayOf(const std::vector<float>& values, std::vector<std::int64_t> shape,
                   DataType dataType);

}  // namespace platform::ml::whisper
