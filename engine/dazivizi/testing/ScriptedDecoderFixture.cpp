/*
 * Builds a scripted text decoder for tests. It writes model manifests whose feature shapes follow
 * a ScriptedDecoderScript, attaches the script's rules, fill and faults, and loads the result into
 * a TextDecoder on the CPU. A prefill model is added only when the script asks for prefill
 * positions.
 */
#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"

#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi::testing {

using namespace platform::ml::testing;
using nlohmann::json;

json rule(std::vector<std::int64_t> history, std::int64_t token, double logit) {
  // JSON object keys must be strings, so the token id becomes the key of the logits map.
  return {{"history", history}, {"logits", {{std::to_string(token), logit}}}};
}

std::shared_ptr<TextDecoder> makeScriptedDecoder(
    const TemporaryModelFolder& folder, const ScriptedDecoderScript& script,
    std::shared_ptr<const WhisperTokenizerWrapper> tokenizer,
    std::shared_ptr<platform::WorkerQueue> progressQueue) {
  const std::int64_t e = script.embedDim;
  const std::int64_t s = script.cacheLength;
  json outputs = json::array(
      {arrayFeature("logits", "float16", {1, 1, script.vocabulary}, script.logitsOptional),
       arrayFeature("key_cache_updates", "float16", {1, e, 1, 1}),
       arrayFeature("value_cache_updates", "float16", {1, e, 1, 1})});
  // The alignment weights output, one weight per encoder frame, is declared only when the script
  // asks for it.
  if (script.alignment) {
    outputs.push_back(arrayFeature("alignment_heads_weights", "float16", {1, script.frames}));
  }
  auto decoder =
      manifest("scriptedDecoder",
               json::array({arrayFeature("input_ids", "int32", {1}),
                            arrayFeature("cache_length", "int32", {1}),
                            arrayFeature("key_cache", "float16", {1, e, 1, s}),
                            arrayFeature("value_cache", "float16", {1, e, 1, s}),
                            arrayFeature("kv_cache_update_mask", "int32", {1, s}),
                            arrayFeature("encoder_output_embeds", "float16",
                                         {1, script.encoderWidth, 1, script.frames}),
                            arrayFeature("decoder_key_padding_mask", "float16", {1, s})}),
               outputs);
  decoder["scriptedDecoder"] = {
      {"fill", script.fill}, {"rules", script.rules}, {"faults", script.faults}};
  auto made = std::make_shared<TextDecoder>(std::move(progressQueue));
  made->loadModel(folder.writeModel("TextDecoder", decoder), platform::ml::ComputeUnits::cpuOnly);
  made->setTokenizer(tokenizer);
  // The decoder counts as multilingual exactly when the tokenizer found language tokens above
  // <|endoftext|>.
  made->setIsModelMultilingual(!tokenizer->allLanguageTokens().empty());
  if (script.prefillPositions > 0) {
    const std::int64_t l = script.prefillPositions;
    auto prefill = manifest(
        "scriptedPrefill",
        json::array({arrayFeature("task", "int32", {1}), arrayFeature("language", "int32", {1})}),
        json::array({arrayFeature("key_cache_prefill", "float16", {1, e, 1, l}),
                     arrayFeature("value_cache_prefill", "float16", {1, e, 1, l})}));
    const auto& special = tokenizer->specialTokens();
    // The prefill model gets the start-of-transcript id and both task ids from the same tokenizer
    // the decoder was given.
    prefill["scriptedPrefill"] = {
        {"startOfTranscript", special.startOfTranscriptToken},
        {"taskTokens", {special.transcribeToken, special.translateToken}}};
    auto holder = std::make_shared<TextDecoderContextPrefill>();
    holder->loadModel(folder.writeModel("TextDecoderContextPrefill", prefill),
                      platform::ml::ComputeUnits::cpuOnly);
    made->setPrefillData(holder);
  }
  return made;
}

platform::ml::MultiArray encoderOutput(const ScriptedDecoderScript& script) {
  // Every element is 0.5 in half precision, in the [1, width, 1, frames] shape of the decoder's
  // encoder_output_embeds input.
  return deriviz::makeMultiArray({1, script.encoderWidth, 1, script.frames},
                                 platform::ml::DataType::float16, platform::ml::Half(0.5f));
}

}  // namespace dazivizi::testing
