/*
 * Checks that the batch forms of text decoding and language detection answer a one-element list
 * that matches the single form, and that their errors reach the caller. A scripted decoder maps
 * token histories to next tokens, so the decode and the detected language are known ahead. The
 * prepared lambda builds and prefills a new set of inputs on each call, so each decode gets inputs
 * of its own. A greedy sampler at temperature 0 picks every token.
 */
#include <gtest/gtest.h>

#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/WorkerQueues.h"

namespace dazivizi {
namespace {

using namespace dazivizi::testing;
using namespace dazivizi::testing::small;
using platform::ml::Half;
using platform::ml::testing::TemporaryModelFolder;

TEST(TextDecodingBatchForms, AnswerTheListOfTheOneResultOfTheSingleForms) {
  const std::vector<std::int64_t> prompt = {startOfTranscript, english, transcribe, time(0)};
  TemporaryModelFolder folder;
  ScriptedDecoderScript script;
  // The first four rules script hello, world, time(10), then endOfText; the last entry raises
  // spanish to 3.0 after startOfTranscript alone, which the test expects detection to report as
  // "es".
  script.rules = {rule(prompt, hello),
                  rule({time(0), hello}, world),
                  rule({hello, world}, time(10)),
                  rule({world, time(10)}, endOfText),
                  {{"history", {startOfTranscript}}, {"logits", {{std::to_string(spanish), 3.0}}}}};
  const auto decoder = makeScriptedDecoder(folder, script, smallTokenizer(),
                                           std::make_shared<platform::InlineWorkerQueue>());
  const DecodingOptions options;
  const auto prepared = [&] {
    auto inputs = decoder->prepareDecoderInputs({startOfTranscript});
    decoder->prefillDecoderInputs(inputs, options);
    return inputs;
  };
  // Temperature 0 makes each pick the largest logit, so single and batch decodes must agree token
  // for token.
  GreedyTokenSampler sampler(Half(0.0f), endOfText, options);

  const auto single = decoder->decodeText(encoderOutput(script), *prepared(), sampler, options);
  const auto batch = decoder->decodeTextBatch(encoderOutput(script), *prepared(), sampler, options);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].tokens, single.tokens);
  EXPECT_EQ(batch[0].text, single.text);

  const auto languages = decoder->detectLanguageBatch(encoderOutput(script), *prepared(), sampler,
                                                      options, Half(0.0f));
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(languages[0].language, "es");

  // Failures pass through.
  const auto inputs = prepared();
  // Clearing the tokenizer makes both batch forms throw VuvezurOrovo itself, not a wrapped or
  // swallowed error.
  decoder->setTokenizer(nullptr);
  EXPECT_THROW(
      decoder->detectLanguageBatch(encoderOutput(script), *inputs, sampler, options, Half(0.0f)),
      VuvezurOrovo);
  EXPECT_THROW(decoder->decodeTextBatch(encoderOutput(script), *inputs, sampler, options),
               VuvezurOrovo);
}

}  // namespace
}  // namespace dazivizi
