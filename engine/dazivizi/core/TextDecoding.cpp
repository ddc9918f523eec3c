/*
 * Implements the shared parts of the text-decoding interface: building fixed-size decoder inputs,
 * writing the opening prompt and an optional cache prefill into them, and copying cache and
 * alignment slices into place. prepareDecoderInputs sizes every array from the model's declared
 * dimensions. prefillDecoderInputs then takes those arrays and records the prompt tokens. When
 * asked and possible, it also runs the prefill model through prefillKVCache and copies the result
 * in with updateKVCache. The masks it leaves mark where the next step writes and which positions
 * it may attend to. The batch methods only wrap the single-window calls.
 */
#include "engine/dazivizi/core/TextDecoding.h"

#include <fmt/format.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/TextDecoderCachePrefillRecords.h"
#include "engine/dazivizi/core/text/SpecialTokens.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/MLModelExtensions.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::CancellationError();
}

// The last `count` tokens of `tokens`, then those below `specialTokenBegin`.
std::vector<std::int64_t> lastTextTokens(const std::vector<std::int64_t>& tokens, std::size_t count,
                                         std::int64_t specialTokenBegin) {
  // The slice comes first and the filter second, so fewer than count tokens may come back. With
  // ten tokens and a count of four, only indices six to nine are looked at, and any special tokens
  // among them are dropped.
  const std::size_t from = tokens.size() > count ? tokens.size() - count : 0;
  std::vector<std::int64_t> kept;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    if (tokens[i] < specialTokenBegin) kept.push_back(tokens[i]);
  }
  return kept;
}

std::string describe(const MultiArray& array) {
  return array.shapeDescription();
}

}  // namespace

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(
    const std::vector<std::int64_t>& prompt) {
  const auto embedDim = kvCacheEmbedDim();
  if (!embedDim)
    throw VuvezurOrovo::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
  const auto sequenceLength = kvCacheMaxSequenceLength();
  if (!sequenceLength) {
    throw VuvezurOrovo::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
  }
  const auto frames = windowSize();
  if (!frames)
    throw VuvezurOrovo::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
  const std::int64_t e = *embedDim;
  const std::int64_t s = *sequenceLength;
  const std::int64_t w = *frames;
  // Sizes below these bounds are refused before any allocation, with all three values in the
  // message.
  if (e < 1 || s < 2 || w < 1) {
    throw VuvezurOrovo::prepareDecoderInputsFailed(
        fmt::format("The decoder's dimensions {}, {} and {} do not describe a decoder", e, s, w));
  }
  auto inputIds = deriviz::makeMultiArray({1}, DataType::int32, std::int32_t{0});
  auto cacheLength = deriviz::makeMultiArray({1}, DataType::int32, std::int32_t{0});
  auto keyCache = deriviz::makeMultiArray({1, e, 1, s}, DataType::float16, Half(0.0f));
  auto valueCache = deriviz::makeMultiArray({1, e, 1, s}, DataType::float16, Half(0.0f));
  auto alignmentWeights = deriviz::makeMultiArray({s, w}, DataType::float16, Half(0.0f));
  auto kvCacheUpdateMask = deriviz::makeMultiArray({1, s}, DataType::int32, std::int32_t{0});
  // Every position starts at -10000, the masked value; position 0 is opened below, and
  // prefillDecoderInputs may open more.
  auto decoderKeyPaddingMask = deriviz::makeMultiArray({1, s}, DataType::float16, Half(-10000.0f));
  auto prefillKeyCache = deriviz::makeMultiArray({1, e, 1, s}, DataType::float16);
  auto prefillValueCache = deriviz::makeMultiArray({1, e, 1, s}, DataType::float16);
  // Before any prefill, the first step writes position 0 and sees only that position.
  kvCacheUpdateMask.setDoubleValue(0, 1);
  decoderKeyPaddingMask.setDoubleValue(0, 0);
  return std::make_shared<DecodingInputs>(
      prompt, std::move(inputIds), std::move(cacheLength), std::move(keyCache),
      std::move(valueCache), std::move(alignmentWeights), std::move(kvCacheUpdateMask),
      std::move(decoderKeyPaddingMask), std::move(prefillKeyCache), std::move(prefillValueCache));
}

std::shared_ptr<DecodingInputsType> TextDecoding::prefillDecoderInputs(
    std::shared_ptr<DecodingInputsType> inputsType, const std::optional<DecodingOptions>& options,
    std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  // Only the concrete DecodingInputs carries the prompt, caches and masks written below; any other
  // DecodingInputsType is refused.
  auto* inputs = dynamic_cast<DecodingInputs*>(inputsType.get());
  if (inputs == nullptr) {
    throw VuvezurOrovo::prepareDecoderInputsFailed(
        "Unable to cast decoderInputs to DecodingInputs");
  }
  const SpecialTokens& special = tokenizer->specialTokens();
  std::vector<std::int64_t> prompt = {special.startOfTranscriptToken};
  // Without options the prompt is just the start-of-transcript token. For a model that is not
  // multilingual these defaults stay and no language or task token enters the prompt.
  std::int64_t languageToken = special.englishToken;
  std::int64_t taskToken = special.transcribeToken;
  if (options) {
    if (isModelMultilingual()) {
      const std::string language =
          options->language.value_or(std::string(Constants::defaultLanguageCode));
      // An unknown language or task name does not fail: the lookup falls back to the English or
      // transcribe token.
      languageToken =
          tokenizer->convertTokenToId("<|" + language + "|>").value_or(special.englishToken);
      prompt.push_back(languageToken);
      taskToken = tokenizer->convertTokenToId("<|" + std::string(description(options->task)) + "|>")
                      .value_or(special.transcribeToken);
      prompt.push_back(taskToken);
    }
    prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken
                                                : special.timeTokenBegin);
    if (options->promptTokens) {
      // Previous text goes in front, led by the start-of-previous token and capped at one less
      // than half the context, so with its marker it takes at most half. The prefix goes at the
      // end, capped at half.
      const auto previous = lastTextTokens(
          *options->promptTokens, static_cast<std::size_t>(Constants::maxTokenContext / 2 - 1),
          special.specialTokenBegin);
      std::vector<std::int64_t> withPrevious = {special.startOfPreviousToken};
      withPrevious.insert(withPrevious.end(), previous.begin(), previous.end());
      withPrevious.insert(withPrevious.end(), prompt.begin(), prompt.end());
      prompt = std::move(withPrevious);
    }
    if (options->prefixTokens) {
      const auto prefix = lastTextTokens(*options->prefixTokens,
                                         static_cast<std::size_t>(Constants::maxTokenContext / 2),
                                         special.specialTokenBegin);
      prompt.insert(prompt.end(), prefix.begin(), prefix.end());
    }
  }
  inputs->initialPrompt = prompt;

  std::int64_t prefilledSize = 0;
  // Prefill runs only without previous text. Its input is just a task and a language token, so it
  // covers prompts that begin with the start-of-transcript token.
  if (options && options->usePrefillCache && prefillData() && !options->promptTokens) {
    // The prefill model's task input is 0 for the transcribe token and 1 for any other task token.
    const auto taskArray =
        deriviz::multiArrayFrom({taskToken == special.transcribeToken ? 0 : 1}, 1);
    const auto languageArray = deriviz::multiArrayFrom({languageToken}, 1);
    const auto cache = prefillKVCache(taskArray, languageArray, stop);
    // A missing prefill model is logged and the inputs come back as they are. The masks still hold
    // what prepareDecoderInputs set, and decoding starts at position 0.
    if (!cache) {
      Logging::error("Unable to prefill cache");
      return inputsType;
    }
    if (!cache->keyCache || !cache->valueCache) {
      throw VuvezurOrovo::prefillFailed("The prefill model answered no key or value cache");
    }
    inputs->prefillKeyCache = *cache->keyCache;
    inputs->prefillValueCache = *cache->valueCache;
    const auto& keyShape = inputs->prefillKeyCache.shape();
    // Positions are read from dimension 3; a shape that is not four-dimensional gives -1 and is
    // refused.
    const std::int64_t positions = keyShape.size() == 4 ? keyShape[3] : -1;
    // The prefill must leave room for the position the next step writes.
    if (positions < 0 || positions >= inputs->kvCacheUpdateMask.count()) {
      throw VuvezurOrovo::prefillFailed(
          fmt::format("A prefill of shape {} does not fit a cache of {} positions",
                      describe(inputs->prefillKeyCache), inputs->kvCacheUpdateMask.count()));
    }
    // With no previous text the prompt starts with that token, so the prefill is written from
    // position 0.
    const auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    updateKVCache(inputs->keyCache, inputs->prefillKeyCache, inputs->valueCache,
                  inputs->prefillValueCache, start - prompt.begin());
    inputs->cacheLength.setDoubleValue(0, static_cast<double>(positions));
    prefilledSize = positions;
  }
  // Opens every position up to and including the first one still to be written. With a
  // three-position prefill, padding entries 0 to 3 become 0 and the update mask is 1 only at 3;
  // without a prefill only position 0 is open and marked.
  for (std::int64_t i = 0; i <= prefilledSize; ++i) {
    inputs->kvCacheUpdateMask.setDoubleValue(i, 0);
    inputs->decoderKeyPaddingMask.setDoubleValue(i, 0);
  }
  inputs->kvCacheUpdateMask.setDoubleValue(prefilledSize, 1);
  return inputsType;
}

std::optional<DecodingCache> TextDecoding::prefillKVCache(const MultiArray& task,
                                                          const MultiArray& language,
                                                          std::stop_token stop) {
  const TextDecoderCachePrefillInput input(task, language);
  const auto holder = prefillData();
  const auto model = holder ? holder->model() : nullptr;
  if (!model) return std::nullopt;
  // Cancellation is checked once, after the model is found and before the prediction; the stop
  // token is not passed into the prediction itself.
  throwIfCancelled(stop);
  const TextDecoderCachePrefillOutput output(deriviz::asyncPrediction(*model, input));
  return DecodingCache{output.key_cache_prefill(), output.value_cache_prefill(), std::nullopt};
}

void TextDecoding::updateKVCache(MultiArray& keyTensor, const MultiArray& keySlice,
                                 MultiArray& valueTensor, const MultiArray& valueSlice,
                                 std::int64_t insertAtIndex) {
  const auto& target = keyTensor.shape();
  const auto& slice = keySlice.shape();
  // Both caches must share one four-dimensional shape, and both slices must share shape and
  // strides, since the value slice is read with the key slice's strides. The slice must also cover
  // every embedding row and end inside the cache: three positions into eight fit at index 5 but
  // not at 6.
  const bool fits = target.size() == 4 && slice.size() == 4 && valueTensor.shape() == target &&
                    valueSlice.shape() == slice && valueSlice.strides() == keySlice.strides() &&
                    slice[1] >= target[1] && insertAtIndex >= 0 &&
                    insertAtIndex + slice[3] <= target[3];
  if (!fits) {
    throw VuvezurOrovo::decodingFailed(
        fmt::format("Cache slices of shape {} do not fit caches of shape {} at position {}",
                    describe(keySlice), describe(keyTensor), insertAtIndex));
  }
  auto keys = keyTensor.storage<Half>();
  auto values = valueTensor.storage<Half>();
  const auto keyParts = keySlice.storage<Half>();
  const auto valueParts = valueSlice.storage<Half>();
  const auto& k = keyTensor.strides();
  const auto& v = valueTensor.strides();
  const auto& d = keySlice.strides();
  // A few kilobytes per step: a plain loop beats handing the rows to worker threads.
  for (std::int64_t i = 0; i < target[1]; ++i) {
    for (std::int64_t j = 0; j < slice[3]; ++j) {
      const auto from = static_cast<std::size_t>(i * d[1] + j * d[3]);
      keys[static_cast<std::size_t>(i * k[1] + (insertAtIndex + j) * k[3])] = keyParts[from];
      values[static_cast<std::size_t>(i * v[1] + (insertAtIndex + j) * v[3])] = valueParts[from];
    }
  }
}

void TextDecoding::updateAlignmentWeights(MultiArray& alignmentTensor,
                                          const MultiArray& alignmentSlice,
                                          std::int64_t insertAtIndex) {
  const auto& table = alignmentTensor.shape();
  const auto& slice = alignmentSlice.shape();
  // Data for token index n goes to table row n + 1, so index -1 writes row 0; the row must stay
  // under the table's row count.
  const std::int64_t row = insertAtIndex + 1;
  const bool fits = table.size() == 2 && slice.size() == 2 && slice[0] >= 1 &&
                    slice[1] >= table[1] && row >= 0 && row < table[0];
  if (!fits) {
    throw VuvezurOrovo::decodingFailed(
        fmt::format("Alignment weights of shape {} do not fit a table of shape {} at row {}",
                    describe(alignmentSlice), describe(alignmentTensor), row));
  }
  auto cells = alignmentTensor.storage<Half>();
  const auto weights = alignmentSlice.storage<Half>();
  const auto& a = alignmentTensor.strides();
  const auto& d = alignmentSlice.strides();
  // Copies the slice's first row into one table row: with a table of 8 rows by 5 columns and
  // insertAtIndex 2, row 3 gets the first five weights.
  for (std::int64_t j = 0; j < table[1]; ++j) {
    cells[static_cast<std::size_t>(row * a[0] + j * a[1])] =
        weights[static_cast<std::size_t>(j * d[1])];
  }
}

std::vector<DecodingResult> TextDecoding::decodeTextBatch(
    const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
    const DecodingOptions& options, const TranscriptionCallback& callback, std::stop_token stop) {
  // Single-window form: the batch is one decodeText result, with the same inputs, callback and
  // cancellation.
  return {decodeText(encoderOutput, inputs, sampler, options, callback, stop)};
}

std::vector<DecodingResult> TextDecoding::detectLanguageBatch(
    const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
    const DecodingOptions& options, platform::ml::Half temperature, std::stop_token stop) {
  return {detectLanguage(encoderOutput, inputs, sampler, options, temperature, stop)};
}

}  // namespace dazivizi
