#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ml/ModelKinds.h"
#include "platform/ml/whisper/WhisperSupport.h"

namespace platform::ml {

// The "whisper-encoder" kind: the audio encoder of the Whisper architecture, from a weights file
// beside the manifest (tensor names as the public checkpoints give them below "model.encoder.").
// Input "melspectrogram_features" [1, M, 1, F]; output "encoder_output_embeds" [1, d, 1, T] with
// T = F / 2, float16 or float32 each as declared. Two convolutions (the second of stride 2) with
// GELU, the position table, pre-norm self-attention blocks and a final LayerNorm, in float32.
class WhisperEncoderModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "whisper-encoder";
  static constexpr std::string_view kInput = "melspectrogram_features";
  static constexpr std::string_view kOutput = "encoder_output_embeds";

  static ModelFactory factory();

  WhisperEncoderModel(const ModelManifest& manifest, const ModelConfiguration& configuration);
  ~WhisperEncoderModel() override;
  FeatureMap predict(const FeatureProvider& input) const override;

  // The encoder embeddings [T, d] of mel features [F, M] (frame-major), computed in float32.
  std::vector<float> encode(const std::vector<float>& mel) const;

 private:
  struct Block {
    whisper::LayerNorm attentionNorm;
    whisper::Linear qkv;  // queries, keys and values stacked: [3d, d]
    whisper::Linear out;
    whisper::LayerNorm mlpNorm;
    whisper::Linear fc1, fc2;
  };
  struct Workspace;

  std::unique_ptr<Workspace> takeWorkspace() const;
  void returnWorkspace(std::unique_ptr<Workspace> workspace) const;
  // The attention of a block over work.normed, into work.delta.
  void selfAttention(const Block& block, Workspace& work) const;

  // The bytes one prediction allocates on `threads` threads, from the declared shapes.
  double workingBytes(int threads) const;

  std::unique_ptr<whisper::WorkerPool> pool_;
  int heads_;
  int melBins_;
  int inputFrames_;
  int frames_;
  int width_;
  DataType outputType_;
  whisper::Linear conv1_;         // [d, M × 3]
  whisper::Linear conv2_;         // [d, d × 3]
  std::vector<float> positions_;  // [T, d]
  std::vector<Block> blocks_;
  whisper::LayerNorm finalNorm_;

  mutable std::mutex spareMutex_;
  mutable std::vector<std::unique_ptr<Workspace>> spare_;  // guarded by spareMutex_
};

}  // namespace platform::ml
