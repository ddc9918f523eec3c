/*
 * Exercises TextDecoder against a scripted model built in a temporary folder. It covers what the
 * decoder reports with no model and the shapes it reads from a model. It also covers how
 * prepareDecoderInputs and prefillDecoderInputs build the prompt, caches and masks. Further tests
 * cover the static cache-update helpers, the logits filters chosen from options, and language
 * detection. The call order followed throughout is prepareDecoderInputs, then prefillDecoderInputs
 * on the same inputs, then a decoding or detection call that reads and changes them. Engine
 * failures surface as VuvezurOrovo errors, caught by engineError.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"
#include "platform/foundation/WorkerQueues.h"

namespace dazivizi {
namespace {

using namespace dazivizi::testing;
using namespace dazivizi::testing::small;
using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::testing::TemporaryModelFolder;

// Runs call and returns the VuvezurOrovo it throws. If nothing is thrown, the test is marked
// failed and a placeholder error is returned, so callers still have a value to compare.
template <class Call>
VuvezurOrovo engineError(Call call) {
  try {
    call();
  } catch (const VuvezurOrovo& error) {
    return error;
  }
  ADD_FAILURE() << "no engine error";
  return VuvezurOrovo::decodingFailed("none");
}

TEST(TextDecoderModelTest, WithoutAModelNothingIsKnownAndNothingIsPredicted) {
  TextDecoder decoder;
  // With no model loaded, every shape query comes back empty or zero.
  EXPECT_FALSE(decoder.logitsSize() || decoder.kvCacheEmbedDim() ||
               decoder.kvCacheMaxSequenceLength() || decoder.windowSize() || decoder.embedSize());
  EXPECT_FALSE(decoder.supportsWordTimestamps());
  const MultiArray one({1}, DataType::int32);
  // Multi-array inputs are accepted. With no model to run, the answer holds neither logits nor a
  // cache.
  const auto answer = decoder.predictLogits(
      TextDecoderInputType{TextDecoderMLMultiArrayInputType{one, one, one, one, one, one, one}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->logits || answer->cache);
  // Only the multi-array input variant is accepted; any other input is refused with this message.
  EXPECT_STREQ(engineError([&] { decoder.predictLogits(TextDecoderInputType{one}); }).what(),
               "Input must be TextDecoderMLMultiArrayInputType");
  // Inputs cannot be sized without the model's cache embedding dimension, so preparation fails
  // rather than guessing.
  EXPECT_STREQ(engineError([&] { decoder.prepareDecoderInputs({1}); }).what(),
               "Unable to determine kvCacheEmbedDim");
}

TEST(TextDecoderModelTest, ShapesComeFromTheModelAndUnloadKeepsTheTokenizer) {
  TemporaryModelFolder folder;
  ScriptedDecoderScript script;
  // Without the alignment output, the decoder reports no word-timestamp support.
  script.alignment = false;
  auto decoder = makeScriptedDecoder(folder, script);
  // These are the scripted model's own figures: 4 cache embedding dims, 16 cache positions, a
  // window of 6 and an embedding of 2.
  EXPECT_EQ(decoder->logitsSize(), vocabularySize);
  EXPECT_EQ(decoder->kvCacheEmbedDim(), 4);
  EXPECT_EQ(decoder->kvCacheMaxSequenceLength(), 16);
  EXPECT_EQ(decoder->windowSize(), 6);
  EXPECT_EQ(decoder->embedSize(), 2);
  EXPECT_FALSE(decoder->supportsWordTimestamps());
  // Unloading drops the model and its prefill data but keeps the tokenizer, so the multilingual
  // question is still answered.
  decoder->unloadModel();
  EXPECT_FALSE(decoder->model() || decoder->prefillData());
  EXPECT_TRUE(decoder->tokenizer());
  EXPECT_TRUE(decoder->isModelMultilingual());
}

TEST(TextDecoderModelTest, PreparedInputsHaveTheModelsShapesAndOpenPositionZero) {
  TemporaryModelFolder folder;
  auto decoder = makeScriptedDecoder(folder, ScriptedDecoderScript{});
  const auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  EXPECT_EQ(inputs->initialPrompt, (std::vector<std::int64_t>{startOfTranscript}));
  // The key cache is {1, embedding dims, 1, positions}, and the alignment weights are {positions,
  // window size}.
  EXPECT_EQ(inputs->keyCache.shape(), (std::vector<std::int64_t>{1, 4, 1, 16}));
  EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<std::int64_t>{16, 6}));
  // Before any prefill, only position 0 is open. The update mask marks the one position the next
  // step writes, and padding adds -10000 to every later position.
  EXPECT_EQ(inputs->kvCacheUpdateMask.doubleValues()[0], 1);
  EXPECT_EQ(inputs->kvCacheUpdateMask.doubleValues()[1], 0);
  EXPECT_EQ(inputs->decoderKeyPaddingMask.doubleValues()[0], 0);
  EXPECT_EQ(inputs->decoderKeyPaddingMask.doubleValues()[15], -10000);
  // Caches are half floats while the masks are 32-bit integers, matching the model's inputs.
  EXPECT_EQ(inputs->keyCache.dataType(), DataType::float16);
  EXPECT_EQ(inputs->kvCacheUpdateMask.dataType(), DataType::int32);
}

TEST(TextDecoderModelTest, DebugTablePrintsTheFirstPositionsWithinTheCache) {
  TemporaryModelFolder folder;
  auto decoder = makeScriptedDecoder(folder, ScriptedDecoderScript{});
  const auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  {
    // Captured at info level, the table does not show, so it is logged below info.
    EngineLogCapture quiet(Logging::LogLevel::info);
    decoder->debugCaches(*inputs, 0, 0);
    EXPECT_TRUE(quiet.lines().empty());
  }
  EngineLogCapture log;
  // Cache length 0 and input token 0 produce a table of 7 lines.
  decoder->debugCaches(*inputs, 0, 0);
  ASSERT_EQ(log.lines().size(), 7u);
  EXPECT_EQ(log.lines()[0], "--------------- DECODER INPUTS DEBUG ---------------");
  EXPECT_EQ(log.lines()[1], "Cache Length:  0 Input Token:    0");
  EXPECT_EQ(log.lines()[3], " 0.000000 |  0.000000 |  0.000000 |           1 |            0 | 0");
  // Rows stop at the 16 positions the cache has.
  decoder->debugCaches(*inputs, 0, 221);
  // Asking for 221 positions appends three more header lines and one row for each cache position.
  EXPECT_EQ(log.lines().size(), 7u + 3u + 16u);
}

TEST(TextDecoderModelTest, PromptsFollowTheOptions) {
  TemporaryModelFolder folder;
  auto decoder = makeScriptedDecoder(folder, ScriptedDecoderScript{});
  // A previous text longer than the 111 tokens that are kept, ending in world.
  std::vector<std::int64_t> manyTexts(150, hello);
  manyTexts.back() = world;
  // A 122-token prefix. Its last 112 tokens are 110 the, english and world, and english is then
  // dropped as a special token.
  std::vector<std::int64_t> prefix(120, the);
  prefix.push_back(english);
  prefix.push_back(world);
  struct Case {
    const char* name;
    std::optional<DecodingOptions::Arguments> options;
    std::vector<std::int64_t> prompt;
    // The cache length after prefill, i.e. how many prompt positions are already in the cache.
    std::int64_t prefilled;
  };
  // The expected previous-text prompt is startOfPrevious, the last 111 tokens, then the usual four
  // prompt tokens.
  const std::vector<std::int64_t> last111(manyTexts.end() - 111, manyTexts.end());
  std::vector<std::int64_t> withPrevious = {startOfPrevious};
  withPrevious.insert(withPrevious.end(), last111.begin(), last111.end());
  withPrevious.insert(withPrevious.end(), {startOfTranscript, english, transcribe, time(0)});
  std::vector<std::int64_t> withPrefix = {startOfTranscript, english, transcribe, noTimestamps};
  withPrefix.insert(withPrefix.end(), 110, the);
  withPrefix.push_back(world);
  // Defaults prefill three positions (start of transcript, language and task), leaving time(0) for
  // the decoding loop. Any previous text, even an empty one, and an explicit usePrefillCache =
  // false both leave the cache empty.
  const Case cases[] = {
      {"no options", std::nullopt, {startOfTranscript}, 0},
      {"defaults",
       DecodingOptions::Arguments{},
       {startOfTranscript, english, transcribe, time(0)},
       3},
      {"an unknown language is English",
       DecodingOptions::Arguments{.language = "xx"},
       {startOfTranscript, english, transcribe, time(0)},
       3},
      {"translation without timestamps",
       DecodingOptions::Arguments{
           .task = DecodingTask::translate, .language = "fr", .withoutTimestamps = true},
       {startOfTranscript, french, translate, noTimestamps},
       3},
      {"previous text: its last 111 tokens, no prefill",
       DecodingOptions::Arguments{.promptTokens = manyTexts}, withPrevious, 0},
      {"empty previous text still turns the prefill off",
       DecodingOptions::Arguments{.promptTokens = std::vector<std::int64_t>{}},
       {startOfPrevious, startOfTranscript, english, transcribe, time(0)},
       0},
      {"prefix: its last 112, special tokens left out",
       DecodingOptions::Arguments{.withoutTimestamps = true, .prefixTokens = prefix}, withPrefix,
       3},
      {"no prefill cache asked",
       DecodingOptions::Arguments{.usePrefillCache = false},
       {startOfTranscript, english, transcribe, time(0)},
       0},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case, since prefilling writes into them.
    auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
    std::optional<DecodingOptions> options;
    // The first case passes no options at all, which keeps the prompt to startOfTranscript alone.
    if (c.options) options = DecodingOptions(*c.options);
    decoder->prefillDecoderInputs(inputs, options);
    EXPECT_EQ(inputs->initialPrompt, c.prompt) << c.name;
    EXPECT_EQ(inputs->cacheLength.doubleValue(0), c.prefilled) << c.name;
    for (std::int64_t p = 0; p < 16; ++p) {
      // The update mask marks exactly the first unfilled position, and padding keeps everything up
      // to it open. For example, with 3 prefilled, position 3 has mask 1 and padding 0, while
      // position 4 has padding -10000.
      EXPECT_EQ(inputs->kvCacheUpdateMask.doubleValue(p), p == c.prefilled ? 1 : 0) << c.name;
      EXPECT_EQ(inputs->decoderKeyPaddingMask.doubleValue(p), p <= c.prefilled ? 0 : -10000)
          << c.name;
    }
  }
}

TEST(TextDecoderModelTest, PrefillWritesTheTaskAndLanguageIntoTheCaches) {
  TemporaryModelFolder folder;
  auto decoder = makeScriptedDecoder(folder, ScriptedDecoderScript{});
  auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  decoder->prefillDecoderInputs(inputs, DecodingOptions(DecodingOptions::Arguments{
                                            .task = DecodingTask::translate, .language = "zh"}));
  // The prefill model's cache covers only the three prefilled positions.
  EXPECT_EQ(inputs->prefillKeyCache.shape(), (std::vector<std::int64_t>{1, 4, 1, 3}));
  // The code of position p: token mod 512, token div 512, p + 1; values negated.
  const std::int64_t tokens[] = {startOfTranscript, chinese, translate};
  for (std::int64_t p = 0; p < 3; ++p) {
    // Dim 0 gives back the token itself and dim 2 gives its position plus one, so a value at the
    // wrong position would show.
    EXPECT_EQ(inputs->keyCache.value<Half>({0, 0, 0, p}).toFloat(), tokens[p]);
    EXPECT_EQ(inputs->keyCache.value<Half>({0, 2, 0, p}).toFloat(), p + 1);
    EXPECT_EQ(inputs->valueCache.value<Half>({0, 2, 0, p}).toFloat(), -(p + 1));
  }
  // Position 3 is still zero, because prefill writes only its three positions.
  EXPECT_EQ(inputs->keyCache.value<Half>({0, 2, 0, 3}).toFloat(), 0);

  // A prefill holder without its model leaves the cache as it was, and says so.
  decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
  // Only errors are captured, so the message checked below must be logged at error level.
  EngineLogCapture log(Logging::LogLevel::error);
  auto empty = decoder->prepareDecoderInputs({startOfTranscript});
  decoder->prefillDecoderInputs(empty, DecodingOptions());
  // Nothing reaches the cache, yet the four-token prompt is still built for the loop to run.
  EXPECT_EQ(empty->cacheLength.doubleValue(0), 0);
  EXPECT_EQ(empty->initialPrompt.size(), 4u);
  EXPECT_TRUE(log.contains("Unable to prefill cache"));
}

TEST(TextDecoderModelTest, CacheUpdatesFollowEveryArraysRealStrides) {
  // Targets over padded pixel buffers, slices dense.
  auto keys = deriviz::makeMultiArray({1, 3, 1, 8}, DataType::float16, Half(0.0f));
  auto values = deriviz::makeMultiArray({1, 3, 1, 8}, DataType::float16, Half(0.0f));
  // Checks the premise of this test: each row's stride exceeds its 8 positions, so a dense copy
  // would land in the wrong place.
  ASSERT_GT(keys.strides()[2], 8);
  MultiArray keySlice({1, 3, 1, 3}, DataType::float16);
  MultiArray valueSlice({1, 3, 1, 3}, DataType::float16);
  for (std::int64_t i = 0; i < 9; ++i) {
    keySlice.setDoubleValue(i, static_cast<double>(i + 1));
    valueSlice.setDoubleValue(i, -static_cast<double>(i + 1));
  }
  // Writes the 3-position slices at offset 5, filling positions 5, 6 and 7 of each embedding row.
  // For example, e = 1, p = 6 gets 1 × 3 + (6 − 5) + 1 = 5.
  TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, 5);
  for (std::int64_t e = 0; e < 3; ++e) {
    for (std::int64_t p = 0; p < 8; ++p) {
      const double expected = p >= 5 ? static_cast<double>(e * 3 + (p - 5) + 1) : 0;
      EXPECT_EQ(keys.value<Half>({0, e, 0, p}).toFloat(), expected) << e << "," << p;
      EXPECT_EQ(values.value<Half>({0, e, 0, p}).toFloat(), -expected) << e << "," << p;
    }
  }
  // Offset 6 would need positions 6 to 8 of an 8-position cache, so it is refused.
  EXPECT_EQ(engineError([&] {
              TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, 6);
            }).errorCase(),
            VuvezurOrovo::Case::decodingFailed);

  auto table = deriviz::makeMultiArray({4, 5}, DataType::float16, Half(0.0f));
  auto row = deriviz::makeMultiArray({1, 5}, DataType::float16, Half(0.0f));
  for (std::int64_t j = 0; j < 5; ++j) row.setDoubleValue(j, static_cast<double>(j + 10));
  // Index 2 writes row 3: the weights go one row past the index given.
  TextDecoding::updateAlignmentWeights(table, row, 2);
  for (std::int64_t r = 0; r < 4; ++r) {
    for (std::int64_t j = 0; j < 5; ++j) {
      EXPECT_EQ(table.value<Half>({r, j}).toFloat(), r == 3 ? j + 10 : 0);
    }
  }
  // Index 3 would write row 4 of a 4-row table, so it is refused.
  EXPECT_EQ(engineError([&] { TextDecoding::updateAlignmentWeights(table, row, 3); }).errorCase(),
            VuvezurOrovo::Case::decodingFailed);
}

TEST(TextDecoderModelTest, FiltersFollowTheOptions) {
  TemporaryModelFolder folder;
  auto decoder = makeScriptedDecoder(folder, ScriptedDecoderScript{});
  auto extra = std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{hello});
  // Filters set on the decoder come first in the created list, ahead of those made from options.
  decoder->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{extra});
  const auto& tokenizer = *decoder->tokenizer();
  DecodingOptions options;
  options.suppressBlank = true;
  // A suppress filter is still made for this list, but its token list comes back without
  // endOfText.
  options.supressTokens = {endOfText};
  options.maxInitialTimestamp = 1.0f;
  // The two numbers become the filters' sample begins: 3 for the blank filter and 4 for the
  // timestamp rules.
  const auto filters = decoder->createLogitsFilters(options, 3, 4, tokenizer);
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0], extra);
  EXPECT_EQ(dynamic_cast<SuppressBlankFilter&>(*filters[1]).sampleBegin, 3);
  EXPECT_TRUE(dynamic_cast<SuppressTokensFilter&>(*filters[2]).suppressTokens.empty());
  const auto& rules = dynamic_cast<TimestampRulesFilter&>(*filters[3]);
  EXPECT_EQ(rules.sampleBegin, 4);
  // A first timestamp of at most 1.0 s, in 0.02 s steps, gives index 50.
  EXPECT_EQ(rules.maxInitialTimestampIndex, 50);
  EXPECT_TRUE(rules.isModelMultilingual);

  decoder->setLogitsFilters(std::nullopt);
  options = DecodingOptions();
  options.withoutTimestamps = true;
  options.maxInitialTimestamp = std::numeric_limits<float>::infinity();
  // With no extra filters, timestamps off, an unbounded first timestamp and otherwise default
  // options, no filter is made.
  EXPECT_TRUE(decoder->createLogitsFilters(options, 0, 1, tokenizer).empty());
}

// Builds a decoder whose scripted model, after startOfTranscript alone, scores Spanish 3 and
// French 2. detect runs detectLanguage with a greedy sampler at temperature 0.
class LanguageDetectionTest : public ::testing::Test {
 protected:
  LanguageDetectionTest() {
    // After the start-of-transcript token alone the model hears Spanish, then French.
    script.rules = nlohmann::json::array(
        {{{"history", {startOfTranscript}},
          {"logits", {{std::to_string(spanish), 3.0}, {std::to_string(french), 2.0}}}}});
    decoder = makeScriptedDecoder(folder, script);
  }
  DecodingResult detect(DecodingInputs& inputs) {
    const DecodingOptions options;
    GreedyTokenSampler sampler(Half(0.0f), endOfText, options);
    return decoder->detectLanguage(encoderOutput(script), inputs, sampler, options, Half(0.0f));
  }

  TemporaryModelFolder folder;
  ScriptedDecoderScript script;
  std::shared_ptr<TextDecoder> decoder;
};

TEST_F(LanguageDetectionTest, PicksTheLikeliestLanguageWithoutSeeingThePrefilledPrompt) {
  auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  decoder->prefillDecoderInputs(inputs, DecodingOptions());
  // Snapshots the prefilled masks and keys, to show afterwards that detection leaves them as they
  // were.
  const auto padding = inputs->decoderKeyPaddingMask.doubleValues();
  const auto update = inputs->kvCacheUpdateMask.doubleValues();
  const auto keys = inputs->keyCache.doubleValues();

  const auto result = detect(*inputs);
  EXPECT_EQ(result.language, "es");
  ASSERT_EQ(result.languageProbs.size(), 1u);
  // Log softmax over the language tokens: Spanish at 3, French at 2 and two more at the fill of
  // -10. Only the chosen language is reported.
  const double expected = 3.0 - std::log(std::exp(3.0) + std::exp(2.0) + 2 * std::exp(-10.0));
  EXPECT_NEAR(result.languageProbs.at("es"), expected, 1e-4);
  // Detection yields no tokens, text, cache or fallback; it returns only the language, its
  // probability and the timings.
  EXPECT_TRUE(result.tokens.empty() && result.text.empty() && !result.cache && !result.fallback);
  ASSERT_TRUE(result.timings);

  // The first input is back at startOfTranscript after detection.
  EXPECT_EQ(inputs->inputIds.doubleValue(0), startOfTranscript);
  EXPECT_EQ(inputs->cacheLength.doubleValue(0), 0);
  EXPECT_EQ(inputs->decoderKeyPaddingMask.doubleValues(), padding);
  EXPECT_EQ(inputs->kvCacheUpdateMask.doubleValues(), update);
  EXPECT_EQ(inputs->keyCache.doubleValues(), keys);
}

TEST_F(LanguageDetectionTest, WithADictionaryPromptJudgesThePositionAfterTheStartOfTranscript) {
  // The prompt's first position would hear French; detection must not look there.
  script.rules.push_back(rule({startOfPrevious}, french, 9.0));
  script.rules.push_back(rule({startOfPrevious, the}, french, 9.0));
  decoder = makeScriptedDecoder(folder, script);
  DecodingOptions options;
  options.promptTokens = std::vector<std::int64_t>{the, letterA};
  auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  decoder->prefillDecoderInputs(inputs, options);
  ASSERT_EQ(inputs->initialPrompt.front(), startOfPrevious);
  EXPECT_EQ(detect(*inputs).language, "es");
}

TEST_F(LanguageDetectionTest, NeedsATokenizerAndAModel) {
  auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
  // Detection checks the tokenizer first and then the model's logits size, each with its own
  // error.
  decoder->setTokenizer(nullptr);
  EXPECT_EQ(engineError([&] { detect(*inputs); }).errorCase(),
            VuvezurOrovo::Case::tokenizerUnavailable);
  decoder->setTokenizer(smallTokenizer());
  decoder->unloadModel();
  EXPECT_STREQ(engineError([&] { detect(*inputs); }).what(),
               "Failed to read logits size from model");
}

}  // namespace
}  // namespace dazivizi
