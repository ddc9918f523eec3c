#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/dazivizi/core/TextDecoding.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "engine/deriviz-core/EarlyStopActor.h"
#include "platform/foundation/Executor.h"

namespace dazivizi {

// The engine's text-decoder stage: owns the decoder model, and everything a window decode needs
// besides the window's own inputs. Shared by concurrent transcriptions: its settings are
// guarded, and each window keeps its early-stop flag under an id of its own.
class TextDecoder : public TextDecoding, public WhisperMLModel {
 public:
  // Progress callbacks run on `progressQueue`, never awaited by the decoding; by default on the
  // engine's own ProgressDispatcher.
  explicit TextDecoder(std::shared_ptr<platform::WorkerQueue> progressQueue = nullptr);

  std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
  void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
  std::shared_ptr<WhisperMLModel> prefillData() const override;
  void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) override;
  bool isModelMultilingual() const override;
  void setIsModelMultilingual(bool multilingual) override;
  std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const override;
  void setLogitsFilters(
      std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) override;
  const std::shared_ptr<deriviz::EarlyStopActor>& earlyStopActor() const { return earlyStopActor_; }

  // Read from the model's declared features on every call; none without a model.
  bool supportsWordTimestamps() const override;
  std::optional<std::int64_t> logitsSize() const override;
  std::optional<std::int64_t> kvCacheEmbedDim() const override;
  std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;
  std::optional<std::int64_t> windowSize() const override;
  std::optional<std::int64_t> embedSize() const override;

  // Drops the decoder model, the prefill model and the language filter; the tokenizer, the
  // multilingual flag and the filters stay.
  void unloadModel() override;

  // Writes a table of the decoder inputs to the engine log at debug level.
  virtual void debugCaches(const DecodingInputs& decoderInputs, std::int64_t tokenIndex,
                           std::int64_t prefillSize) const;

  // Only the seven-array input is accepted (VuvezurOrovo transcriptionFailed otherwise).
  // Without a model the answer holds neither logits nor cache.
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderInputType& input, std::stop_token stop = {}) override;
  // None without a model; cancellation is checked before the prediction.
  virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderMLMultiArrayInputType& input, std::stop_token stop);

  DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput,
                            DecodingInputsType& inputs, TokenSampling& sampler,
                            const DecodingOptions& options,
                            const TranscriptionCallback& callback = {},
                            std::stop_token stop = {}) override;

  DecodingResult detectLanguage(const platform::ml::MultiArray& encoderOutput,
                                DecodingInputsType& inputs, TokenSampling& sampler,
                                const DecodingOptions& options, platform::ml::Half temperature,
                                std::stop_token stop = {}) override;

  // The configured filters first, then blank suppression, token suppression and the timestamp
  // rules as the options ask.
  virtual std::vector<std::shared_ptr<LogitsFiltering>> createLogitsFilters(
      const DecodingOptions& options, std::int64_t prefilledIndex, std::int64_t initialPromptIndex,
      const WhisperTokenizer& tokenizer) const;

 private:
  std::shared_ptr<LanguageLogitsFilter> languageFilter(const WhisperTokenizer& tokenizer,
                                                       std::int64_t logitsSize);

  mutable std::mutex mutex_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::shared_ptr<WhisperMLModel> prefillData_;
  bool isModelMultilingual_ = false;
  std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters_{
      std::vector<std::shared_ptr<LogitsFiltering>>{}};
  std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
  const std::shared_ptr<deriviz::EarlyStopActor> earlyStopActor_ =
      std::make_shared<deriviz::EarlyStopActor>();
  const std::shared_ptr<platform::WorkerQueue> progressQueue_;
};

}  // namespace dazivizi
