#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/ModelKinds.h"
#include "platform/ml/whisper/StepPace.h"
#include "platform/ml/whisper/WhisperSupport.h"

namespace platform::ml {

// The "whisper-decoder" kind: one step of the Whisper text decoder, stateless as the decoder
// contract has it. In: "input_ids" [1] and "cache_length" [1] (the token and its position),
// "key_cache" / "value_cache" [1, L·d, 1, S] (layer l at channels l·d … l·d + d − 1),
// "kv_cache_update_mask" [1, S] (1 where this step's own key and value stand in for the cache),
// "decoder_key_padding_mask" [1, S] (added to the self-attention scores; positions at −10000 or
// below are closed) and "encoder_output_embeds" [1, d, 1, W]. Out: "logits" [1, 1, V], this
// step's "key_cache_updates" / "value_cache_updates" [1, L·d, 1, 1] and, when declared,
// "alignment_heads_weights" [1, W]: the cross-attention weights of the alignment heads, averaged
// (the manifest's "alignmentHeads", a head listed twice counted once, else every head of the
// last half of the layers).
//
// The cross-attention keys and values of the last encoder output seen are kept, so a step with
// the same encoder output costs only its own work; the output is compared by content, so an
// array rewritten in place is never served stale keys.
class WhisperDecoderModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "whisper-decoder";

  static ModelFactory factory();

  WhisperDecoderModel(const ModelManifest& manifest, const ModelConfiguration& configuration);
  ~WhisperDecoderModel() override;
  FeatureMap predict(const FeatureProvider& input) const override;

  const std::vector<std::pair<int, int>>& alignmentHeads() const { return alignmentHeads_; }

 private:
  struct Block {
    whisper::LayerNorm attentionNorm;
    whisper::Linear selfQkv;  // queries, keys and values stacked: [3d, d]
    whisper::Linear selfOut;
    whisper::LayerNorm crossNorm;
    whisper::Linear crossQuery, crossKey, crossValue, crossOut;
    whisper::LayerNorm mlpNorm;
    whisper::Linear fc1, fc2;
  };
  struct CrossKeys;
  struct StepBuffers;

  std::shared_ptr<const CrossKeys> crossKeys(const MultiArray& encoderOutput) const;
  std::unique_ptr<StepBuffers> takeBuffers() const;
  void returnBuffers(std::unique_ptr<StepBuffers> buffers) const;

  std::unique_ptr<whisper::WorkerPool> pool_;
  bool fixedThreads_;  // the configuration asked for a count: every step uses all of them
  int layers_;
  int heads_;
  int width_;
  std::int64_t vocabulary_;
  std::int64_t cacheLength_;
  std::int64_t frames_;
  DataType logitsType_;
  DataType updatesType_;
  std::optional<DataType> alignmentType_;
  std::vector<std::pair<int, int>> alignmentHeads_;
  whisper::Weights tokens_;       // [V, d], also the logits' weights
  std::vector<float> positions_;  // [P, d]
  std::int64_t positionCount_;
  std::vector<Block> blocks_;
  whisper::LayerNorm finalNorm_;

  mutable std::mutex crossMutex_;
  mutable std::shared_ptr<const CrossKeys> lastCross_;  // guarded by crossMutex_
  // How many threads share a step when the configuration leaves the count to the model.
  std::unique_ptr<whisper::StepPace> stepPace_;

  mutable std::mutex spareMutex_;
  mutable std::vector<std::unique_ptr<StepBuffers>> spare_;  // guarded by spareMutex_
};

}  // namespace platform::ml
