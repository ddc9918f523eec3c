/*
 * Drives a loaded decoder model one token at a time over an encoded audio window and turns its
 * logits into a transcript result. decodeText forces the prompt tokens, calls predictLogits at
 * each position, passes the logits through the chain from createLogitsFilters and then the
 * caller's sampler, and writes each step's key and value updates while moving the cache masks on
 * by one. Progress reports are built on a worker queue. A false answer from the callback sets a
 * per-window flag in the shared early-stop actor, and the loop reads that flag after each step.
 * detectLanguage runs a single step at position 0 through a language filter that is built once and
 * cached. The tokenizer, prefill data, multilingual flag, extra filters and cached language filter
 * are shared state, and every read or write of them takes mutex_.
 */
#include "engine/dazivizi/core/TextDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelRecordSupport.h"
#include "engine/dazivizi/core/ProgressDispatcher.h"
#include "engine/dazivizi/core/TextDecoderRecords.h"
#include "engine/dazivizi/utilities/EngineExtensions.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/TextUtilities.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "engine/deriviz-core/MLModelExtensions.h"
#include "engine/deriviz-core/ModelUtilities.h"
#include "platform/foundation/ReferenceDate.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace dazivizi {

using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

// Seconds on the monotonic clock, for durations.
double now() {
  // The steady clock's epoch is arbitrary, so only differences between two calls mean anything.
  // Every timing below is such a difference.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Built on first use and then shared by every decoder constructed without a queue. The
// initialisation of a function-local static runs once, even under concurrent first calls.
std::shared_ptr<platform::WorkerQueue> defaultProgressQueue() {
  static const auto queue = std::make_shared<ProgressDispatcher>();
  return queue;
}

// Guards log lines whose arguments cost work, such as decoding a token to text, so that work runs
// only when debug logging is on.
bool debugEnabled() {
  return Logging::shouldLog(Logging::shared().logLevel(), Logging::LogLevel::debug);
}

// Reads element 0 as a double and truncates it toward zero. decodeText uses it to read the cache
// length.
std::int64_t flatInteger(const MultiArray& array) {
  return static_cast<std::int64_t>(array.doubleValue(0));
}

// Whether a window is still being decoded; a progress task only sets the window's stop flag
// while it is, so no flag outlives its window.
struct WindowGate {
  std::mutex mutex;
  // Cleared under the mutex by the window's close before its flag is removed. A progress task
  // checks it under the same mutex, so a task that runs late cannot recreate a flag for a finished
  // window.
  bool open = true;
};

}  // namespace

// A null queue is replaced by the process-wide default dispatcher.
TextDecoder::TextDecoder(std::shared_ptr<platform::WorkerQueue> progressQueue)
    : progressQueue_(progressQueue ? std::move(progressQueue) : defaultProgressQueue()) {}

// Each accessor and setter below holds mutex_ for the whole read or write. A getter returns a copy
// of the pointer or optional, so a later setter does not change what a caller already holds.
std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}

void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
  std::lock_guard lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}

std::shared_ptr<WhisperMLModel> TextDecoder::prefillData() const {
  std::lock_guard lock(mutex_);
  return prefillData_;
}

void TextDecoder::setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) {
  std::lock_guard lock(mutex_);
  prefillData_ = std::move(prefillData);
}

bool TextDecoder::isModelMultilingual() const {
  std::lock_guard lock(mutex_);
  return isModelMultilingual_;
}

void TextDecoder::setIsModelMultilingual(bool multilingual) {
  std::lock_guard lock(mutex_);
  isModelMultilingual_ = multilingual;
}

// The vector is copied, but the filter objects it points to stay shared.
std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> TextDecoder::logitsFilters() const {
  std::lock_guard lock(mutex_);
  return logitsFilters_;
}

void TextDecoder::setLogitsFilters(
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) {
  std::lock_guard lock(mutex_);
  logitsFilters_ = std::move(filters);
}

// Word timestamps count as supported when the model utilities report a first dimension for the
// alignment output.
bool TextDecoder::supportsWordTimestamps() const {
  return deriviz::ModelUtilities::getModelOutputDimension(model(), "alignment_heads_weights", 0)
      .has_value();
}

std::optional<std::int64_t> TextDecoder::logitsSize() const {
  return deriviz::ModelUtilities::getModelOutputDimension(model(), "logits", 2);
}

// These read one axis of a declared input shape: axis 1 or 3 of key_cache, and axis 3 or 1 of
// encoder_output_embeds.
std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const {
  return deriviz::ModelUtilities::getModelInputDimension(model(), "key_cache", 1);
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
  return deriviz::ModelUtilities::getModelInputDimension(model(), "key_cache", 3);
}

std::optional<std::int64_t> TextDecoder::windowSize() const {
  return deriviz::ModelUtilities::getModelInputDimension(model(), "encoder_output_embeds", 3);
}

std::optional<std::int64_t> TextDecoder::embedSize() const {
  return deriviz::ModelUtilities::getModelInputDimension(model(), "encoder_output_embeds", 1);
}

// The cached language filter is dropped along with the model, so the next languageFilter call
// builds it again from the tokenizer and logits size current at that time.
void TextDecoder::unloadModel() {
  WhisperMLModel::unloadModel();
  std::lock_guard lock(mutex_);
  prefillData_ = nullptr;
  languageLogitsFilter_ = nullptr;
}

// Prints at most prefillSize + 4 rows, also bounded by the context, the mask length and the
// alignment rows, so a prefill of 3 shows up to 7 rows. The key and value columns are flat
// elements 0 to rows−1. The alignment column is the first element of each row, found at flat index
// i × columns.
void TextDecoder::debugCaches(const DecodingInputs& inputs, std::int64_t,
                              std::int64_t prefillSize) const {
  if (!debugEnabled()) return;
  Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
  Logging::debug(fmt::format("Cache Length: {:2.0f} Input Token: {:4.0f}",
                             inputs.cacheLength.doubleValue(0), inputs.inputIds.doubleValue(0)));
  Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
  const std::int64_t rows =
      std::min({prefillSize + 4, Constants::maxTokenContext, inputs.kvCacheUpdateMask.count(),
                inputs.alignmentWeights.shape().front()});
  const std::int64_t columns = inputs.alignmentWeights.shape().back();
  for (std::int64_t i = 0; i < rows; ++i) {
    Logging::debug(fmt::format(
        "{:9.6f} | {:9.6f} | {:9.6f} | {:11.0f} | {:12.0f} | {}", inputs.keyCache.doubleValue(i),
        inputs.valueCache.doubleValue(i), inputs.alignmentWeights.doubleValue(i * columns),
        inputs.kvCacheUpdateMask.doubleValue(i), inputs.decoderKeyPaddingMask.doubleValue(i), i));
  }
}

// Accepts only the multi-array input and throws for any other alternative. When no model is
// loaded, the inner overload gives none, and this one then returns an output with no logits, which
// decodeText treats as a failure.
std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(
    const TextDecoderInputType& input, std::stop_token stop) {
  const auto* arrays = std::get_if<TextDecoderMLMultiArrayInputType>(&input);
  if (arrays == nullptr) {
    throw VuvezurOrovo::transcriptionFailed("Input must be TextDecoderMLMultiArrayInputType");
  }
  const auto answer = predictLogits(*arrays, std::move(stop));
  if (!answer) return TextDecoderMLMultiArrayOutputType{};
  return answer;
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(
    const TextDecoderMLMultiArrayInputType& arrays, std::stop_token stop) {
  const auto model = this->model();
  if (!model) return std::nullopt;
  const TextDecoderInput input(arrays.inputIds, arrays.cacheLength, arrays.keyCache,
                               arrays.valueCache, arrays.kvCacheUpdateMask,
                               arrays.encoderOutputEmbeds, arrays.decoderKeyPaddingMask);
  // Cancellation is checked only before a prediction starts, so a stop requested during a
  // prediction takes effect at the next call.
  if (stop.stop_requested()) throw platform::CancellationError();
  const auto features = deriviz::asyncPrediction(*model, input);
  const auto logits = records::optionalArray(*features, "logits");
  return TextDecoderMLMultiArrayOutputType{
      logits, DecodingCache{records::optionalArray(*features, "key_cache_updates"),
                            records::optionalArray(*features, "value_cache_updates"),
                            records::optionalArray(*features, "alignment_heads_weights")}};
}

// The list starts with a copy of the caller-set filters and then appends, in this order, blank
// suppression, token suppression and the timestamp rules. decodeText applies the list in sequence,
// so each filter sees the output of the ones before it.
std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(
    const DecodingOptions& options, std::int64_t prefilledIndex, std::int64_t initialPromptIndex,
    const WhisperTokenizer& tokenizer) const {
  std::vector<std::shared_ptr<LogitsFiltering>> filters =
      logitsFilters().value_or(std::vector<std::shared_ptr<LogitsFiltering>>{});
  const SpecialTokens& special = tokenizer.specialTokens();
  if (options.suppressBlank) {
    filters.push_back(std::make_shared<SuppressBlankFilter>(special, prefilledIndex));
  }
  if (!options.supressTokens.empty()) {
    std::vector<std::int64_t> suppressed;
    // Token ids at or above specialTokenBegin are dropped. An option list holding only special
    // tokens still adds a filter, with an empty list.
    for (const auto token : options.supressTokens) {
      if (token < special.specialTokenBegin) suppressed.push_back(token);
    }
    filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(suppressed)));
  }
  if (!options.withoutTimestamps) {
    std::optional<std::int64_t> maxInitialTimestampIndex;
    if (options.maxInitialTimestamp) {
      // One time step is 0.02 seconds, so a limit of 1.0 gives 50 steps and index 50. Fractions
      // are cut toward zero by the cast below.
      const float steps = *options.maxInitialTimestamp / 0.02f;
      // A quotient that is not finite or leaves the integer range has no index.
      if (std::isfinite(steps) && std::fabs(steps) < 9.0e18f) {
        maxInitialTimestampIndex = static_cast<std::int64_t>(steps);
      }
    }
    filters.push_back(std::make_shared<TimestampRulesFilter>(
        special, initialPromptIndex, maxInitialTimestampIndex, isModelMultilingual()));
  }
  return filters;
}

// Decodes one window from the prefilled cache position onward. It mutates the inputs' token,
// position, caches and masks in place, and hands the caches back in the result.
DecodingResult TextDecoder::decodeText(const MultiArray& encoderOutput,
                                       DecodingInputsType& inputsType, TokenSampling& sampler,
                                       const DecodingOptions& options,
                                       const TranscriptionCallback& callback,
                                       std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  const SpecialTokens& special = tokenizer->specialTokens();

  TranscriptionTimings timings;
  // Positions below this are already in the key and value caches, so the loop starts here.
  const std::int64_t prefilledIndex = flatInteger(inputsType.getCacheLength());
  const std::vector<std::int64_t>& initialPrompt = inputsType.getInitialPrompt();
  const auto promptLength = static_cast<std::int64_t>(initialPrompt.size());
  if (initialPrompt.empty()) {
    throw VuvezurOrovo::prepareDecoderInputsFailed("The decoder inputs hold no prompt");
  }
  if (prefilledIndex < 0) {
    throw VuvezurOrovo::prepareDecoderInputsFailed(
        fmt::format("The cache length {} is not a position", prefilledIndex));
  }
  std::vector<std::int64_t> currentTokens = initialPrompt;
  // One zero per prompt token keeps logProbs index-aligned with currentTokens.
  std::vector<float> logProbs(initialPrompt.size(), 0.0f);
  std::int64_t nextToken = initialPrompt.back();

  const auto filters = createLogitsFilters(options, prefilledIndex, promptLength, *tokenizer);
  // Each step writes its cache position and opens the next one, so the last step must leave a
  // position inside the cache; a limit below the prefilled size runs no step.
  std::int64_t cacheLength = Constants::maxTokenContext;
  // With masks of 224 elements and no lower sample or context bound, the limit is 223. The last
  // step, p = 222, then opens index 223, which is still inside the masks.
  if (auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType)) {
    cacheLength =
        std::min(inputs->kvCacheUpdateMask.count(), inputs->decoderKeyPaddingMask.count());
  }
  const std::int64_t loopLimit =
      std::max(prefilledIndex,
               std::min({options.sampleLength, Constants::maxTokenContext - 1, cacheLength - 1}));
  Logging::debug({"Running main loop for a maximum of", loopLimit, "iterations, starting at index",
                  prefilledIndex});

  bool hasAlignment = false;
  bool isFirstTokenLogProbTooLow = false;
  // The first token the model chooses itself: the one after the forced prompt.
  const std::int64_t firstSampledIndex = std::max(prefilledIndex, promptLength - 1);
  // The actor is shared by every window this decoder runs. Keying its flag by a fresh id keeps a
  // late progress task from an earlier window from stopping this one.
  const platform::Uuid windowId = platform::Uuid::random();
  const auto& actor = earlyStopActor_;
  actor->set(false, windowId);
  const auto gate = std::make_shared<WindowGate>();
  // The window's flag goes when the window ends, however it ends.
  struct CloseWindow {
    const std::shared_ptr<WindowGate>& gate;
    const std::shared_ptr<deriviz::EarlyStopActor>& actor;
    const platform::Uuid& id;
    bool closed = false;
    std::optional<bool> close() {
      closed = true;
      std::lock_guard lock(gate->mutex);
      gate->open = false;
      return actor->remove(id);
    }
    ~CloseWindow() {
      if (!closed) close();
    }
  } closeWindow{gate, actor, windowId};

  // Resolved inside the loop, so a loop that runs no step never checks the input type.
  DecodingInputs* inputs = nullptr;
  for (std::int64_t p = prefilledIndex; p < loopLimit; ++p) {
    const double stepStart = now();
    // Example: if the prompt ends with a timestamp token and the previous step predicted a
    // timestamp, the predicted one is fed and stored in its place. Otherwise the prompt's own
    // token is forced.
    if (p < promptLength) {
      const auto index = static_cast<std::size_t>(p);
      const bool keepPredictedTimestamp = p + 1 == promptLength &&
                                          currentTokens[index] >= special.timeTokenBegin &&
                                          nextToken >= special.timeTokenBegin;
      if (keepPredictedTimestamp) {
        currentTokens[index] = nextToken;
      } else {
        nextToken = currentTokens[index];
      }
      if (debugEnabled()) {
        Logging::debug(fmt::format("{} prompt tokenIndex: {}, token: {}, text: {}",
                                   keepPredictedTimestamp ? "Skipping" : "Forcing", p, nextToken,
                                   tokenizer->decode({nextToken})));
      }
    }
    if (inputs == nullptr) {
      inputs = dynamic_cast<DecodingInputs*>(&inputsType);
      if (inputs == nullptr) {
        throw VuvezurOrovo::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
      }
    }
    inputs->inputIds.setDoubleValue(0, static_cast<double>(nextToken));
    inputs->cacheLength.setDoubleValue(0, static_cast<double>(p));
    // Dumps the caches only for the first four steps, positions prefilledIndex to prefilledIndex +
    // 3.
    if (p <= prefilledIndex + 3) debugCaches(*inputs, p, prefilledIndex);

    const double predictionStart = now();
    const auto answer = predictLogits(
        TextDecoderInputType{TextDecoderMLMultiArrayInputType{
            inputs->inputIds, inputs->cacheLength, inputs->keyCache, inputs->valueCache,
            inputs->kvCacheUpdateMask, encoderOutput, inputs->decoderKeyPaddingMask}},
        stop);
    // This also catches a decoder with no loaded model, which reaches here as an output without
    // logits.
    if (!answer || !answer->logits) {
      throw VuvezurOrovo::decodingLogitsFailed("Unable to decode logits");
    }
    MultiArray logits = *answer->logits;
    const double filteringStart = now();
    timings.decodingPredictions += filteringStart - predictionStart;

    for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
    const double samplingStart = now();
    timings.decodingFiltering += samplingStart - filteringStart;

    // The last entries of the sampler's result are taken as the chosen token and its log
    // probability.
    const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
    nextToken = sampled.tokens.back();
    const float nextLogProb = sampled.logProbs.back();
    if (debugEnabled()) {
      Logging::debug(fmt::format("Predicted next tokenIndex: {}, token: {}, text: {}", p + 1,
                                 nextToken, tokenizer->decode({nextToken})));
    }
    timings.decodingSampling += now() - samplingStart;

    // The threshold is tested only at the first generated position. When it is exceeded, the loop
    // ends without appending that token.
    isFirstTokenLogProbTooLow = p == firstSampledIndex && options.firstTokenLogProbThreshold &&
                                nextLogProb < *options.firstTokenLogProbThreshold;
    // At a forced prompt position the sampled token is replaced by the next prompt token, so an
    // end token sampled there says nothing about the window: only a generation step completes it.
    const bool isPromptStep = p < promptLength - 1;
    // The length check runs before the append, so currentTokens never grows past maxTokenContext −
    // 1.
    const bool isSegmentCompleted =
        (sampled.completed && !isPromptStep) ||
        static_cast<std::int64_t>(currentTokens.size()) >= Constants::maxTokenContext - 1;
    if (isFirstTokenLogProbTooLow || isSegmentCompleted) {
      const double end = now();
      timings.decodingNonPrediction += end - filteringStart;
      timings.decodingLoop += end - stepStart;
      timings.totalDecodingLoops += 1;
      break;
    }
    // Prompt steps append nothing, because the prompt tokens are already in currentTokens.
    if (!isPromptStep) {
      currentTokens.push_back(nextToken);
      logProbs.push_back(nextLogProb);
    }

    const double cachingStart = now();
    // Cache outputs are required only after a step that continues. A final step breaks out above,
    // so its missing cache is not checked.
    if (!answer->cache || !answer->cache->keyCache || !answer->cache->valueCache) {
      throw VuvezurOrovo::decodingFailed("Invalid model output");
    }
    updateKVCache(inputs->keyCache, *answer->cache->keyCache, inputs->valueCache,
                  *answer->cache->valueCache, p);
    // Unmasks position p + 1 for attention and moves the single 1 of the update mask from p to p +
    // 1, which is where the next step's cache entry goes.
    inputs->decoderKeyPaddingMask.setDoubleValue(p + 1, 0);
    inputs->kvCacheUpdateMask.setDoubleValue(p, 0);
    inputs->kvCacheUpdateMask.setDoubleValue(p + 1, 1);
    // Records whether any step produced alignment weights, so the result carries them only then.
    if (answer->cache->alignmentWeights) {
      hasAlignment = true;
      updateAlignmentWeights(inputs->alignmentWeights, *answer->cache->alignmentWeights, p);
    }
    timings.decodingKvCaching += now() - cachingStart;
    timings.totalKVUpdateRuns += 1;

    if (callback) {
      // The report's figures are taken now; its text and compression ratio are worked out on
      // the progress worker, off the decoding thread (the tokenizer may be shared).
      const float sum = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f);
      // The task captures copies of the tokens and timings of this step. It does nothing once the
      // actor is gone, and it ignores a false answer given for a prompt step.
      progressQueue_->submit([weakActor = std::weak_ptr(actor), callback, windowId, gate,
                              isPromptStep, tokenizer, skipSpecial = options.skipSpecialTokens,
                              timings, tokens = currentTokens,
                              average = sum / static_cast<float>(logProbs.size())] {
        const auto alive = weakActor.lock();
        if (!alive) return;
        std::vector<std::int64_t> textTokens;
        if (skipSpecial) {
          const std::int64_t specialBegin = tokenizer->specialTokens().specialTokenBegin;
          for (const auto token : tokens) {
            if (token < specialBegin) textTokens.push_back(token);
          }
        }
        const TranscriptionProgress progress(
            timings, tokenizer->decode(skipSpecial ? textTokens : tokens), tokens, std::nullopt,
            average, TextUtilities::compressionRatio(tokens), 0);
        const auto answer = callback(progress);
        if (answer == false && !isPromptStep) {
          Logging::debug("Early stopping");
          std::lock_guard lock(gate->mutex);
          if (gate->open) alive->set(true, windowId);
        }
      });
    }

    const double end = now();
    timings.decodingNonPrediction += end - filteringStart;
    timings.decodingLoop += end - stepStart;
    timings.totalDecodingLoops += 1;
    // firstTokenTime is taken from the reference-date clock, not the monotonic one used for the
    // durations.
    if (p == firstSampledIndex) {
      if (debugEnabled()) {
        Logging::debug("Found first token at: " +
                       std::to_string(platform::currentSecondsSinceReferenceDate()));
      }
      timings.firstTokenTime = platform::currentSecondsSinceReferenceDate();
    }
    // The flag is set asynchronously by a progress task, so decoding may run a few more steps
    // after the callback has answered false.
    if (actor->get(windowId)) break;
  }

  // Closing here, instead of in the guard's destructor, lets a flag missing from the actor be
  // logged.
  if (!closeWindow.close()) {
    Logging::error("Early stop flag not found for window: " + windowId.uuidString());
  }

  std::optional<DecodingCache> cache;
  // The caches are returned whenever the inputs are DecodingInputs, even when no step ran.
  if (auto* decodingInputs = dynamic_cast<DecodingInputs*>(&inputsType)) {
    cache = DecodingCache{
        decodingInputs->keyCache, decodingInputs->valueCache,
        hasAlignment ? std::optional(decodingInputs->alignmentWeights) : std::nullopt};
  }
  const SamplingResult finished = sampler.finalize(currentTokens, logProbs);
  const auto& tokens = finished.tokens;
  // Example: tokens [P, SOT, en, 50, 51, EOT] give start 1 and end 6, so the slice is indices 1 to
  // 5 with the end token included. With no start token the slice begins at 0, and with no end
  // token it runs to the end.
  const auto startAt = std::find(tokens.begin(), tokens.end(), special.startOfTranscriptToken);
  const std::size_t start =
      startAt == tokens.end() ? 0 : static_cast<std::size_t>(startAt - tokens.begin());
  const auto endAt = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end(),
                               special.endToken);
  const std::size_t end =
      endAt == tokens.end() ? tokens.size() : static_cast<std::size_t>(endAt - tokens.begin()) + 1;
  const std::vector<std::int64_t> slice(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<float> sliceLogProbs;
  for (std::size_t i = start; i < end; ++i) {
    // Positions the sampler gave no log probability for count as 0, which keeps the slice and its
    // log probabilities aligned.
    sliceLogProbs.push_back(i < finished.logProbs.size() ? finished.logProbs[i] : 0.0f);
  }
  // Averages over every token in the slice, special ones and prompt zeros included: [0, 0, −0.2,
  // −0.4] gives −0.15.
  const float avgLogProb = sliceLogProbs.empty()
                               ? 0.0f
                               : std::accumulate(sliceLogProbs.begin(), sliceLogProbs.end(), 0.0f) /
                                     static_cast<float>(sliceLogProbs.size());
  std::vector<std::map<std::int64_t, float>> tokenLogProbs;
  for (std::size_t i = 0; i < slice.size(); ++i)
    tokenLogProbs.push_back({{slice[i], sliceLogProbs[i]}});
  std::vector<std::int64_t> textTokens;
  for (const auto token : slice) {
    if (token < special.specialTokenBegin) textTokens.push_back(token);
  }
  // Only tokens below specialTokenBegin go into the compression ratio.
  const float compression = TextUtilities::compressionRatio(textTokens);
  float temperature = options.temperature;
  // A greedy sampler's own temperature, rounded to 3 decimals, overrides the option's.
  if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
    temperature = deriviz::rounded(greedy->temperature.toFloat(), 3);
  }
  std::string language = options.language.value_or(std::string(Constants::defaultLanguageCode));
  std::map<std::string, float> languageProbs;
  bool languageFound = false;
  // With no language given, the first language token in the slice names the language and supplies
  // its log probability. Otherwise the requested or default language is recorded with 0.
  if (!options.language) {
    const auto& languageTokens = tokenizer->allLanguageTokens();
    for (std::size_t i = 0; i < slice.size(); ++i) {
      if (languageTokens.contains(slice[i])) {
        language = trimmingSpecialTokenCharacters(tokenizer->decode({slice[i]}));
        languageProbs[language] = tokenLogProbs[i].begin()->second;
        languageFound = true;
        break;
      }
    }
  }
  if (!languageFound) languageProbs[language] = 0.0f;
  const std::string text = tokenizer->decode(slice);
  Logging::debug("Completed window: " + text);
  const auto fallback =
      DecodingFallback::make(options, isFirstTokenLogProbTooLow, 0.0f, compression, avgLogProb);
  return DecodingResult{language, languageProbs, slice,       tokenLogProbs, text,    avgLogProb,
                        0.0f,     temperature,   compression, cache,         timings, fallback};
}

// Built outside the lock. If another thread stored a filter first, that one is kept and this one
// is discarded. Once cached, later calls ignore their tokenizer and size arguments until
// unloadModel clears the cache.
std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer,
                                                                  std::int64_t logitsSize) {
  {
    std::lock_guard lock(mutex_);
    if (languageLogitsFilter_) return languageLogitsFilter_;
  }
  auto made = std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsSize, 0);
  std::lock_guard lock(mutex_);
  if (!languageLogitsFilter_) languageLogitsFilter_ = std::move(made);
  return languageLogitsFilter_;
}

// Runs one step that feeds the start-of-transcript token at position 0 and reads the language from
// the filtered sample. The result fills only language, languageProbs and timings.
DecodingResult TextDecoder::detectLanguage(const MultiArray& encoderOutput,
                                           DecodingInputsType& inputsType, TokenSampling& sampler,
                                           const DecodingOptions&, Half, std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  const auto size = logitsSize();
  if (!size) throw VuvezurOrovo::modelsUnavailable("Failed to read logits size from model");
  TranscriptionTimings timings;
  const SpecialTokens& special = tokenizer->specialTokens();
  const std::vector<std::int64_t> tokens = {special.startOfTranscriptToken};
  const std::vector<float> logProbs = {0.0f};
  const auto filter = languageFilter(*tokenizer, *size);
  // These writes go through the base interface before the type check below, so they stay in place
  // even when that check throws.
  inputsType.getInputIds().setDoubleValue(0, static_cast<double>(special.startOfTranscriptToken));
  inputsType.getCacheLength().setDoubleValue(0, 0);
  const double start = now();
  Logging::debug("Detecting language...");
  auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
  if (inputs == nullptr) {
    throw VuvezurOrovo::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
  }

  // The step sees position 0 alone: a prefilled prompt must not steer the language. The masks
  // are put back however the step ends.
  const MultiArray savedPadding = inputs->decoderKeyPaddingMask.clone();
  const MultiArray savedUpdate = inputs->kvCacheUpdateMask.clone();
  // Copies the saved values back element by element into the same arrays, on return or on a throw.
  // Only the two masks are put back. The input token and cache length keep the values written
  // above.
  struct RestoreMasks {
    DecodingInputs& inputs;
    const MultiArray& padding;
    const MultiArray& update;
    ~RestoreMasks() {
      for (std::int64_t i = 0; i < padding.count(); ++i) {
        inputs.decoderKeyPaddingMask.setDoubleValue(i, padding.doubleValue(i));
      }
      for (std::int64_t i = 0; i < update.count(); ++i) {
        inputs.kvCacheUpdateMask.setDoubleValue(i, update.doubleValue(i));
      }
    }
  } restore{*inputs, savedPadding, savedUpdate};
  // Every position but 0 gets −10000 in the padding mask, and the update mask has its single 1 at
  // position 0.
  for (std::int64_t i = 0; i < inputs->decoderKeyPaddingMask.count(); ++i) {
    inputs->decoderKeyPaddingMask.setDoubleValue(i, i == 0 ? 0 : -10000);
  }
  for (std::int64_t i = 0; i < inputs->kvCacheUpdateMask.count(); ++i) {
    inputs->kvCacheUpdateMask.setDoubleValue(i, i == 0 ? 1 : 0);
  }

  const auto answer =
      predictLogits(TextDecoderInputType{TextDecoderMLMultiArrayInputType{
                        inputs->inputIds, inputs->cacheLength, inputs->keyCache, inputs->valueCache,
                        inputs->kvCacheUpdateMask, encoderOutput, inputs->decoderKeyPaddingMask}},
                    stop);
  if (!answer || !answer->logits) {
    Logging::error("Unable to decode logits");
    throw VuvezurOrovo::decodingLogitsFailed();
  }
  timings.decodingPredictions += now() - start;
  const MultiArray logits = filter->filterLogits(*answer->logits, tokens);
  const double samplingStart = now();
  const SamplingResult sampled = sampler.update(tokens, logits, logProbs);
  timings.decodingSampling += now() - samplingStart;

  std::map<std::string, float> languageProbs;
  const auto& languageTokens = tokenizer->allLanguageTokens();
  // Each language token among the sampled ones maps to its log probability, keyed by its trimmed
  // text.
  for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
    if (languageTokens.contains(sampled.tokens[i])) {
      languageProbs[trimmingSpecialTokenCharacters(tokenizer->decode({sampled.tokens[i]}))] =
          sampled.logProbs[i];
    }
  }
  // The last sampled token names the language. A code outside Constants::languageCodes() is logged
  // and replaced by the default.
  std::string language = trimmingSpecialTokenCharacters(tokenizer->decode({sampled.tokens.back()}));
  if (Constants::languageCodes().contains(language)) {
    Logging::debug("Detected language: " + language);
  } else {
    Logging::error("Detected language " + language + " is not supported, defaulting to " +
                   std::string(Constants::defaultLanguageCode));
    language = std::string(Constants::defaultLanguageCode);
  }
  DecodingResult result;
  result.language = language;
  result.languageProbs = std::move(languageProbs);
  result.timings = timings;
  return result;
}

}  // namespace dazivizi
