#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "engine/dazivizi/core/DecodingCache.h"
#include "engine/dazivizi/core/DecodingInputs.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/DecodingResult.h"
#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "engine/dazivizi/core/text/LogitsFilter.h"
#include "engine/dazivizi/core/text/TokenSampler.h"
#include "engine/dazivizi/core/text/WhisperTokenizer.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// The seven inputs of one decoder step; the arrays are the window's own, shared.
struct TextDecoderMLMultiArrayInputType {
  platform::ml::MultiArray inputIds;
  platform::ml::MultiArray cacheLength;
  platform::ml::MultiArray keyCache;
  platform::ml::MultiArray valueCache;
  platform::ml::MultiArray kvCacheUpdateMask;
  platform::ml::MultiArray encoderOutputEmbeds;
  platform::ml::MultiArray decoderKeyPaddingMask;
};

// What a decoder step may be handed: only the seven-array form is accepted.
using TextDecoderInputType =
    std::variant<platform::ml::MultiArray, TextDecoderMLMultiArrayInputType>;

// One decoder step's answer: the next token's logits and the step's cache slices.
struct TextDecoderMLMultiArrayOutputType {
  std::optional<platform::ml::MultiArray> logits;
  std::optional<DecodingCache> cache;
};

// The text-decoder stage. Every operation is a blocking call made off the main thread; those
// that run a model take a stop token and throw platform::CancellationError once it is triggered.
class TextDecoding {
 public:
  virtual ~TextDecoding() = default;

  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
  // The context-prefill model's stage, when the variant has one.
  virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
  virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) = 0;
  virtual bool isModelMultilingual() const = 0;
  virtual void setIsModelMultilingual(bool multilingual) = 0;
  virtual std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const = 0;
  virtual void setLogitsFilters(
      std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) = 0;

  virtual bool supportsWordTimestamps() const = 0;
  virtual std::optional<std::int64_t> logitsSize() const = 0;
  virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
  virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
  virtual std::optional<std::int64_t> windowSize() const = 0;
  virtual std::optional<std::int64_t> embedSize() const = 0;

  virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderInputType& input, std::stop_token stop = {}) = 0;

  // Allocates, from the model's dimensions, every array a transcription's windows need: zeroed
  // caches and alignment table, the update mask marking position 0 and the padding mask opening
  // it. Throws VuvezurOrovo (prepareDecoderInputsFailed) when a dimension is unknown.
  virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(
      const std::vector<std::int64_t>& prompt);

  // Builds the window prompt from the options ([start of previous, previous text,] start of
  // transcript[, language, task], timestamp mode[, prefix]) and, when asked, no previous text
  // is given and a prefill model is loaded, fills the first cache positions from that model.
  virtual std::shared_ptr<DecodingInputsType> prefillDecoderInputs(
      std::shared_ptr<DecodingInputsType> inputs, const std::optional<DecodingOptions>& options,
      std::stop_token stop = {});

  // The context-prefill model's caches for a task index (0 transcribe, 1 translate) and a
  // language token; none without a prefill model.
  virtual std::optional<DecodingCache> prefillKVCache(const platform::ml::MultiArray& task,
                                                      const platform::ml::MultiArray& language,
                                                      std::stop_token stop = {});

  virtual DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput,
                                    DecodingInputsType& inputs, TokenSampling& sampler,
                                    const DecodingOptions& options,
                                    const TranscriptionCallback& callback = {},
                                    std::stop_token stop = {}) = 0;

  virtual DecodingResult detectLanguage(const platform::ml::MultiArray& encoderOutput,
                                        DecodingInputsType& inputs, TokenSampling& sampler,
                                        const DecodingOptions& options,
                                        platform::ml::Half temperature,
                                        std::stop_token stop = {}) = 0;

  // The batch forms: the list of the one result that decodeText or detectLanguage gives for the
  // same arguments. Their failures pass through.
  virtual std::vector<DecodingResult> decodeTextBatch(const platform::ml::MultiArray& encoderOutput,
                                                      DecodingInputs& inputs,
                                                      TokenSampling& sampler,
                                                      const DecodingOptions& options,
                                                      const TranscriptionCallback& callback = {},
                                                      std::stop_token stop = {});
  virtual std::vector<DecodingResult> detectLanguageBatch(
      const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
      const DecodingOptions& options, platform::ml::Half temperature, std::stop_token stop = {});

  // Copies the slices' positions 0 ..< L (axis 3) into the caches from `insertAtIndex` on, for
  // every index of axis 1, element by element through each array's real strides. Throws
  // VuvezurOrovo (decodingFailed) for slices that do not fit the caches; nothing is written then.
  static void updateKVCache(platform::ml::MultiArray& keyTensor,
                            const platform::ml::MultiArray& keySlice,
                            platform::ml::MultiArray& valueTensor,
                            const platform::ml::MultiArray& valueSlice, std::int64_t insertAtIndex);
  // Copies row 0 of the slice into row insertAtIndex + 1 of the table (the weights of the step at
  // position p are kept in row p + 1). Throws VuvezurOrovo (decodingFailed) when it does not fit.
  static void updateAlignmentWeights(platform::ml::MultiArray& alignmentTensor,
                                     const platform::ml::MultiArray& alignmentSlice,
                                     std::int64_t insertAtIndex);
};

}  // namespace dazivizi
