/*
 * Runs TextDecoder::decodeText window by window against a scripted model. It checks the sampled
 * tokens, per-token log probabilities, the cache and masks left behind, the progress reports and
 * how a window ends. The fixture builds the decoder on a worker queue, prepares and prefills
 * inputs, then decodes with a greedy sampler. tokenAt reads back what the scripted model wrote at
 * a cache position. Cases cover prefill on and off, previous-text prompts, end tokens at forced
 * positions, sample-length limits, stops from the progress callback, concurrent windows, late
 * answers, model faults, cancellation and stale cache state.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cmath>
#include <stop_token>
#include <thread>

#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"
#include "engine/dazivizi/utilities/TextUtilities.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/ml/ModelError.h"

namespace dazivizi {
namespace {

using namespace dazivizi::testing;
using namespace dazivizi::testing::small;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::testing::TemporaryModelFolder;

// The standard prompt. With prefill, the first three tokens are cached and time(0) is run as the
// first step.
const std::vector<std::int64_t> kPrompt = {startOfTranscript, english, transcribe, time(0)};
// What helloWorldRules produces: the prompt, two text tokens, a closing timestamp and the end
// token.
const std::vector<std::int64_t> kHelloWorld = {
    startOfTranscript, english, transcribe, time(0), hello, world, time(10), endOfText};

// The model that says " hello world" and closes its timestamps.
nlohmann::json helloWorldRules() {
  // Each rule names the tokens just before a step and the token the model then favours.
  return {rule(kPrompt, hello), rule({time(0), hello}, world), rule({hello, world}, time(10)),
          rule({world, time(10)}, endOfText)};
}

// ln of the softmax of a step whose chosen token scores 5 and `others` tokens score the fill -10.
float logProbOverFill(int others) {
  // For example, others = 29 gives -log1p(29·e^-15), about -8.9e-6.
  return static_cast<float>(-std::log1p(others * std::exp(-15.0)));
}

// The token coded at cache position `p`, or a negative marker (see ScriptedDecoderModel).
std::int64_t tokenAt(const DecodingInputs& inputs, std::int64_t p) {
  // Embedding dims 0 to 2 hold token mod 512, token div 512 and p + 1, and the value cache holds
  // their negation.
  double parts[3];
  for (std::int64_t e = 0; e < 3; ++e) {
    const double key = inputs.keyCache.value<Half>({0, e, 0, p}).toFloat();
    // -3 means the key and value disagree, so the position was not written as one pair.
    if (inputs.valueCache.value<Half>({0, e, 0, p}).toFloat() != -key) return -3;
    parts[e] = key;
  }
  // -1 means nothing was written at this position.
  if (parts[2] == 0) return -1;
  // -2 means the position holds the code of another position.
  if (parts[2] != static_cast<double>(p + 1)) return -2;
  // For example, parts of 88 and 1 give 88 + 512 = 600.
  return static_cast<std::int64_t>(parts[0] + 512 * parts[1]);
}

class WindowTest : public ::testing::Test {
 protected:
  void make(std::shared_ptr<platform::WorkerQueue> queue =
                std::make_shared<platform::InlineWorkerQueue>()) {
    // Each call replaces the decoder, so tests that change script must call make afterwards.
    decoder = makeScriptedDecoder(folder, script, smallTokenizer(), std::move(queue));
  }
  std::shared_ptr<DecodingInputs> prepare(const DecodingOptions& options) {
    auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
    decoder->prefillDecoderInputs(inputs, options);
    return inputs;
  }
  DecodingResult decode(DecodingInputs& inputs, const DecodingOptions& options,
                        const TranscriptionCallback& callback = {}, std::stop_token stop = {}) {
    // A greedy sampler at the options' temperature that ends on endOfText.
    GreedyTokenSampler sampler(Half(options.temperature), endOfText, options);
    return decoder->decodeText(encoderOutput(script), inputs, sampler, options, callback, stop);
  }

  TemporaryModelFolder folder;
  ScriptedDecoderScript script{.rules = helloWorldRules()};
  std::shared_ptr<TextDecoder> decoder;
};

TEST_F(WindowTest, HelloWorldDecodesToItsTokensLogProbabilitiesMasksAndCaches) {
  make();
  const DecodingOptions options;
  auto inputs = prepare(options);
  ASSERT_EQ(inputs->initialPrompt, kPrompt);
  // Three positions are prefilled, so decoding starts at position 3 with time(0).
  ASSERT_EQ(inputs->cacheLength.doubleValue(0), 3);

  const auto result = decode(*inputs, options);

  EXPECT_EQ(result.tokens, kHelloWorld);
  // The text steps ban only the no-timestamps token; when the timestamp is likelier than all
  // text, text is banned and 29 timestamps remain. The end token's entry is finalize's.
  const float step = logProbOverFill(vocabularySize - 2);
  const float timestampStep = logProbOverFill(29);
  // Prompt tokens and the end token score 0; only the three sampled tokens carry a log
  // probability.
  const std::vector<float> logProbs = {0, 0, 0, 0, step, step, timestampStep, 0};
  ASSERT_EQ(result.tokenLogProbs.size(), kHelloWorld.size());
  for (std::size_t i = 0; i < kHelloWorld.size(); ++i) {
    ASSERT_EQ(result.tokenLogProbs[i].size(), 1u);
    EXPECT_EQ(result.tokenLogProbs[i].begin()->first, kHelloWorld[i]);
    EXPECT_NEAR(result.tokenLogProbs[i].begin()->second, logProbs[i], 2e-6) << i;
  }
  // The average divides by all 8 tokens, the prompt and end token included.
  EXPECT_NEAR(result.avgLogProb, (2 * step + timestampStep) / 8, 1e-6);
  EXPECT_EQ(result.text,
            "<|startoftranscript|><|en|><|transcribe|><|0.00|> hello world<|0.10|><|endoftext|>");
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
  // The ratio is taken over the text tokens only.
  EXPECT_EQ(result.compressionRatio, TextUtilities::compressionRatio({hello, world}));
  EXPECT_EQ(result.noSpeechProb, 0.0f);
  EXPECT_EQ(result.temperature, 0.0f);
  EXPECT_FALSE(result.fallback);

  // Prefill at 0 ... 2, then the three steps that did not end the window; the padding opens up
  // to the next position, which the update mask marks.
  const std::vector<std::int64_t> cached = {startOfTranscript, english, transcribe,
                                            time(0),           hello,   world};
  for (std::int64_t p = 0; p < 6; ++p)
    EXPECT_EQ(tokenAt(*inputs, p), cached[static_cast<std::size_t>(p)]) << p;
  // The step at 6 sampled the end token and wrote nothing.
  EXPECT_EQ(tokenAt(*inputs, 6), -1);
  for (std::int64_t p = 0; p < script.cacheLength; ++p) {
    EXPECT_EQ(inputs->decoderKeyPaddingMask.doubleValue(p), p <= 6 ? 0 : -10000) << p;
    EXPECT_EQ(inputs->kvCacheUpdateMask.doubleValue(p), p == 6 ? 1 : 0) << p;
  }
  // time(10) is left as the pending input, and the cache length stands at 6, ready for position 6.
  EXPECT_EQ(inputs->inputIds.doubleValue(0), time(10));
  EXPECT_EQ(inputs->cacheLength.doubleValue(0), 6);
  // The weights of the step at p land in row p + 1; rows before stay zero.
  for (std::int64_t row = 0; row < 8; ++row) {
    // Steps ran at positions 3, 4 and 5, so rows 4 to 6 hold the scripted value, which equals the
    // row number.
    const double expected = row >= 4 && row <= 6 ? row : 0;
    EXPECT_EQ(inputs->alignmentWeights.value<Half>({row, 2}).toFloat(), expected) << row;
  }
  ASSERT_TRUE(result.cache && result.cache->keyCache && result.cache->alignmentWeights);
  // The result's cache shares storage with the inputs' cache rather than copying it.
  EXPECT_TRUE(result.cache->keyCache->sharesStorageWith(inputs->keyCache));
  ASSERT_TRUE(result.timings);
  // Four model runs (positions 3 to 6) but only three cache updates, since the end step writes
  // nothing.
  EXPECT_EQ(result.timings->totalDecodingLoops, 4);
  EXPECT_EQ(result.timings->totalKVUpdateRuns, 3);
  EXPECT_LT(result.timings->firstTokenTime, 1e12);
  // No early-stop flag is left after the window.
  EXPECT_EQ(decoder->earlyStopActor()->count(), 0u);
}

TEST_F(WindowTest, WithoutPrefillTheDecoderFillsTheSameCacheAndJudgesTheFirstSampledToken) {
  make();
  DecodingOptions options;
  // With prefill off, positions 0 to 2 run as forced prompt steps before any sampling.
  options.usePrefillCache = false;
  auto inputs = prepare(options);
  ASSERT_EQ(inputs->cacheLength.doubleValue(0), 0);
  const auto result = decode(*inputs, options);
  EXPECT_EQ(result.tokens, kHelloWorld);
  // The step at position 0 is a forced prompt step whose flat logits are very unlikely; the
  // verdict judges " hello" after the prompt instead.
  EXPECT_FALSE(result.fallback);
  const std::vector<std::int64_t> cached = {startOfTranscript, english, transcribe,
                                            time(0),           hello,   world};
  for (std::int64_t p = 0; p < 6; ++p)
    EXPECT_EQ(tokenAt(*inputs, p), cached[static_cast<std::size_t>(p)]) << p;
}

TEST_F(WindowTest, ADictionaryPromptKeepsTheTimestampRulesAndIsLeftOutOfTheResult) {
  // After the previous-text prompt the model prefers the no-timestamps token, which the
  // timestamp rules must still ban.
  const std::vector<std::int64_t> full = {startOfPrevious, the,        letterA, startOfTranscript,
                                          english,         transcribe, time(0)};
  // The rule for the full prompt scores noTimestamps 9 over hello's 5.
  script.rules.push_back(
      {{"history", full},
       {"logits", {{std::to_string(noTimestamps), 9.0}, {std::to_string(hello), 5.0}}}});
  make();
  DecodingOptions options;
  options.promptTokens = std::vector<std::int64_t>{the, letterA};
  auto inputs = prepare(options);
  // A dictionary prompt turns the prefill off, so nothing is cached before decoding.
  ASSERT_EQ(inputs->initialPrompt, full);
  ASSERT_EQ(inputs->cacheLength.doubleValue(0), 0);
  const auto result = decode(*inputs, options);
  // The result starts at startOfTranscript; the previous-text part of the prompt is dropped.
  EXPECT_EQ(result.tokens, kHelloWorld);
  EXPECT_EQ(result.text,
            "<|startoftranscript|><|en|><|transcribe|><|0.00|> hello world<|0.10|><|endoftext|>");
}

TEST_F(WindowTest, AnEndTokenSampledAtAForcedPromptPositionDoesNotEndTheWindow) {
  // The model says the end token after each of these prompt prefixes; the forced prompt
  // replaces it, so the window goes on to its text.
  const std::vector<std::int64_t> full = {startOfPrevious, the,        letterA, startOfTranscript,
                                          english,         transcribe, time(0)};
  struct Case {
    const char* name;
    bool dictionary;
    std::vector<std::int64_t> history;
  };
  const std::vector<Case> cases = {
      {"after the start-of-previous token", true, {startOfPrevious}},
      {"after a dictionary word", true, {startOfPrevious, the, letterA}},
      {"after the start of transcript", true, {letterA, startOfTranscript}},
      {"after the task token", true, {startOfTranscript, english, transcribe}},
      {"after the start of transcript, no prefill", false, {startOfTranscript}},
      {"after the language token, no prefill", false, {startOfTranscript, english}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.rules = helloWorldRules();
    // Each case scores the end token 9 after one prompt prefix; every other step follows
    // helloWorldRules.
    script.rules.push_back(rule(c.history, endOfText, 9.0));
    make();
    DecodingOptions options;
    options.usePrefillCache = false;
    if (c.dictionary) options.promptTokens = std::vector<std::int64_t>{the, letterA};
    auto inputs = prepare(options);
    // Prefill is off in every case, so each listed prefix is a forced step the loop runs itself.
    ASSERT_EQ(inputs->initialPrompt, c.dictionary ? full : kPrompt);
    const auto result = decode(*inputs, options);
    EXPECT_EQ(result.tokens, kHelloWorld);
    EXPECT_FALSE(result.fallback);
  }
}

TEST_F(WindowTest, TheWindowEndsAtItsLimits) {
  struct Case {
    const char* name;
    std::int64_t sampleLength;
    nlohmann::json rules;
    std::vector<std::int64_t> expected;
  };
  // A window that never ends on its own: the prompt, 12 hellos, then the end token appended at the
  // limit.
  std::vector<std::int64_t> endless = kPrompt;
  for (int i = 0; i < 12; ++i) endless.push_back(hello);
  endless.push_back(endOfText);
  const Case cases[] = {
      {"a sample length of 5 runs positions 3 and 4",
       5,
       helloWorldRules(),
       {startOfTranscript, english, transcribe, time(0), hello, world, endOfText}},
      {"a sample length below the prefill runs nothing",
       2,
       helloWorldRules(),
       {startOfTranscript, english, transcribe, time(0), endOfText}},
      // The end token is never sampled: the sample length is held to the 16-position cache, so
      // positions 3 ... 14 run and the last writes its mask at 15.
      {"no end token", 224, nlohmann::json::array({rule({}, hello)}), endless},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, since each builds its own model.
    TemporaryModelFolder caseFolder;
    script.rules = c.rules;
    decoder = makeScriptedDecoder(caseFolder, script, smallTokenizer(),
                                  std::make_shared<platform::InlineWorkerQueue>());
    DecodingOptions options;
    options.sampleLength = c.sampleLength;
    auto inputs = prepare(options);
    const auto result = decode(*inputs, options);
    EXPECT_EQ(result.tokens, c.expected) << c.name;
  }
}

TEST_F(WindowTest, InputsThatNameNoPositionAreRefused) {
  make();
  const DecodingOptions options;
  auto inputs = prepare(options);
  // A negative cache length names no position to write, so decoding is refused.
  inputs->cacheLength.setDoubleValue(0, -1);
  EXPECT_THROW(decode(*inputs, options), VuvezurOrovo);
  inputs->cacheLength.setDoubleValue(0, 0);
  // An empty prompt gives no first input, so decoding is refused.
  inputs->initialPrompt.clear();
  EXPECT_THROW(decode(*inputs, options), VuvezurOrovo);
}

TEST_F(WindowTest, AnUnlikelyFirstTokenStopsAtOnceAndAsksForARetry) {
  // With no rules, every logit is flat, so the first sampled token falls below the first-token
  // threshold.
  script.rules = nlohmann::json::array();  // every step flat
  make();
  const DecodingOptions options;
  auto inputs = prepare(options);
  const auto result = decode(*inputs, options);
  EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{startOfTranscript, english, transcribe,
                                                      time(0), endOfText}));
  // Every remaining entry is a zero prompt or end entry, so the average is 0.
  EXPECT_EQ(result.avgLogProb, 0.0f);
  EXPECT_EQ(result.fallback, (DecodingFallback{true, "firstTokenLogProbThreshold"}));
  // A window stopped at its first token returns no alignment weights.
  EXPECT_FALSE(result.cache->alignmentWeights);
}

TEST_F(WindowTest, AFalseAnswerToAGeneratedTokenStopsTheWindow) {
  make();
  DecodingOptions options;
  options.usePrefillCache = false;
  auto inputs = prepare(options);
  std::vector<std::size_t> reported;
  // False to every report: the prompt steps' reports do not count.
  const auto result = decode(*inputs, options, [&](const TranscriptionProgress& progress) {
    reported.push_back(progress.tokens.size());
    return std::optional<bool>(false);
  });
  EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{startOfTranscript, english, transcribe,
                                                      time(0), hello, endOfText}));
  // The first three reports come from forced prompt steps and still show the 4-token prompt. The
  // fourth, after hello, is answered false and stops the window with endOfText appended.
  EXPECT_EQ(reported, (std::vector<std::size_t>{4, 4, 4, 5}));
  // Stopping through the callback clears the flag it set.
  EXPECT_EQ(decoder->earlyStopActor()->count(), 0u);
}

TEST_F(WindowTest, ProgressReportsCarryTextAverageAndRatio) {
  make();
  DecodingOptions options;
  // Special tokens are dropped from the report text.
  options.skipSpecialTokens = true;
  auto inputs = prepare(options);
  std::vector<TranscriptionProgress> reports;
  decode(*inputs, options, [&](const TranscriptionProgress& progress) {
    reports.push_back(progress);
    return std::nullopt;
  });
  // One report for each sampled token that did not end the window: hello, world and time(10).
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].text, " hello world");
  EXPECT_EQ(reports[1].tokens.size(), 6u);
  // The average spreads the two text steps over all 6 tokens, the prompt included.
  EXPECT_NEAR(*reports[1].avgLogprob, 2 * logProbOverFill(vocabularySize - 2) / 6, 1e-6);
  EXPECT_EQ(reports[1].compressionRatio, TextUtilities::compressionRatio(reports[1].tokens));
  // Greedy reports carry no temperature.
  EXPECT_FALSE(reports[1].temperature);
}

// Two windows share one decoder: one callback always answers false, the other always true.
TEST_F(WindowTest, ConcurrentWindowsKeepTheirStopFlagsApart) {
  make();
  DecodingOptions options;
  options.usePrefillCache = false;
  auto stopped = prepare(options);
  auto running = prepare(options);
  std::optional<DecodingResult> stoppedResult;
  std::optional<DecodingResult> runningResult;
  std::thread stopping([&] {
    stoppedResult = decode(*stopped, options,
                           [](const TranscriptionProgress&) { return std::optional<bool>(false); });
  });
  std::thread going([&] {
    runningResult = decode(*running, options,
                           [](const TranscriptionProgress&) { return std::optional<bool>(true); });
  });
  stopping.join();
  going.join();
  EXPECT_EQ(stoppedResult->tokens,
            (std::vector<std::int64_t>{startOfTranscript, english, transcribe, time(0), hello,
                                       endOfText}));
  // The window answered true runs to its end, untouched by the other window's stop.
  EXPECT_EQ(runningResult->tokens, kHelloWorld);
  EXPECT_EQ(decoder->earlyStopActor()->count(), 0u);
}

TEST_F(WindowTest, LateStopAnswersLeaveNoFlagBehind) {
  // ManualWorkerQueue holds the progress reports until runAll, so the false answers arrive only
  // after the window is over.
  auto queue = std::make_shared<platform::ManualWorkerQueue>();
  make(queue);
  const DecodingOptions options;
  auto inputs = prepare(options);
  const auto result = decode(
      *inputs, options, [](const TranscriptionProgress&) { return std::optional<bool>(false); });
  EXPECT_EQ(result.tokens, kHelloWorld);  // nobody answered in time
  // The three queued reports run only now, and their stop answers leave no flag behind.
  EXPECT_EQ(queue->runAll(), 3u);
  EXPECT_EQ(decoder->earlyStopActor()->count(), 0u);
}

TEST_F(WindowTest, FailuresEndTheWindowAndTheirFlags) {
  struct Case {
    const char* name;
    const char* fault;
    std::function<void(std::function<void()>)> expectFailure;
  };
  const Case cases[] = {
      {"missing logits", "missingLogits",
       [](auto call) {
         try {
           call();
           ADD_FAILURE() << "no error";
         } catch (const VuvezurOrovo& error) {
           EXPECT_EQ(error.errorCase(), VuvezurOrovo::Case::decodingLogitsFailed);
           EXPECT_STREQ(error.what(), "Unable to decode logits");
         }
       }},
      {"a failing prediction", "error",
       [](auto call) { EXPECT_THROW(call(), platform::ml::ModelError); }},
      {"a cancelled prediction", "cancel",
       [](auto call) { EXPECT_THROW(call(), platform::CancellationError); }},
  };
  for (const auto& c : cases) {
    TemporaryModelFolder caseFolder;
    // Lets the scripted model return no logits, which the missingLogits fault needs.
    script.logitsOptional = true;
    // Every case faults the step at position 5.
    script.faults = nlohmann::json::array({{{"position", 5}, {"fault", c.fault}}});
    decoder = makeScriptedDecoder(caseFolder, script, smallTokenizer(),
                                  std::make_shared<platform::InlineWorkerQueue>());
    const DecodingOptions options;
    auto inputs = prepare(options);
    c.expectFailure([&] { decode(*inputs, options); });
    // A failing window still clears its early-stop flag.
    EXPECT_EQ(decoder->earlyStopActor()->count(), 0u) << c.name;
    // Position 4 (hello) was written, but the failed step at 5 wrote nothing.
    EXPECT_EQ(tokenAt(*inputs, 4), hello) << c.name;
    EXPECT_EQ(tokenAt(*inputs, 5), -1) << c.name;
  }
}

TEST_F(WindowTest, CancellationAtAStepStopsBeforeItsPrediction) {
  make();
  const DecodingOptions options;
  auto inputs = prepare(options);
  std::stop_source stop;
  int reports = 0;
  EXPECT_THROW(decode(
                   *inputs, options,
                   [&](const TranscriptionProgress&) {
                     // The second report follows the sampling of world. Stopping there throws
                     // before the step at position 5 runs its prediction.
                     if (++reports == 2) stop.request_stop();
                     return std::nullopt;
                   },
                   stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(reports, 2);
  // Cancellation leaves the cache as the last finished step wrote it.
  EXPECT_EQ(tokenAt(*inputs, 4), hello);
  EXPECT_EQ(tokenAt(*inputs, 5), -1);
  EXPECT_EQ(decoder->earlyStopActor()->count(), 0u);
}

TEST_F(WindowTest, AStaleCachePositionLeftOpenChangesTheAnswer) {
  make();
  const DecodingOptions options;
  auto inputs = prepare(options);
  decode(*inputs, options);
  // The next window starts from the prefill: reset hides what the last window wrote.
  inputs->reset(3, options.sampleLength);
  EXPECT_EQ(decode(*inputs, options).tokens, kHelloWorld);
  // Without the reset, the previous window's positions stay visible and the model loses track.
  EXPECT_NE(decode(*inputs, options).tokens, kHelloWorld);
}

TEST_F(WindowTest, TheResultCarriesTheSamplersTemperatureAndTheOptionsLanguage) {
  make();
  DecodingOptions options;
  options.language = "es";
  auto inputs = prepare(options);
  // The language option puts the spanish token into the prompt.
  ASSERT_EQ(inputs->initialPrompt[1], spanish);
  // The random source returns 0; the result reports the sampler's temperature of 0.2.
  GreedyTokenSampler sampler(Half(0.2f), endOfText, options, [] { return 0.0f; });
  const auto result = decoder->decodeText(encoderOutput(script), *inputs, sampler, options, {}, {});
  EXPECT_EQ(result.temperature, 0.2f);
  EXPECT_EQ(result.language, "es");
  // With no detection run, the options' language is reported with log probability 0.
  EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"es", 0.0f}}));
}

}  // namespace
}  // namespace dazivizi
