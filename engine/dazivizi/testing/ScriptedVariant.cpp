/*
 * Writes a complete scripted model folder for end-to-end tests. It holds a BPE tokenizer generated
 * from the script's text, a scripted text decoder whose rules make it emit that text between two
 * timestamps, a prefill model, a mel spectrogram model and a scripted audio encoder. The tokenizer
 * JSON is written and then parsed back, because the decoder's rules need the ids it assigned.
 * Helpers alongside write a tokenizer with every language token, a 16-bit mono WAV file, and a
 * sine tone to fill it.
 */
#include "engine/dazivizi/testing/ScriptedVariant.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"
#include "platform/ml/LogMelSpectrogramModel.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/tokenizers/BpeTokenizer.h"
#include "platform/tokenizers/testing/TokenizerFixtures.h"

namespace dazivizi::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;

constexpr std::int64_t kEmbedDim = 4;
constexpr std::int64_t kCacheLength = 32;
constexpr std::int64_t kFrames = 6;
constexpr std::int64_t kEncoderWidth = 4;
constexpr std::int64_t kPrefillPositions = 3;
// Only these five languages get tokens in a scripted variant, so a spokenLanguage outside them
// makes idOf throw.
constexpr const char* kLanguages[] = {"en", "es", "fr", "de", "zh"};
// Every language token of the multilingual vocabulary, in id order from 50259.
constexpr const char* kAllLanguages[] = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
constexpr const char* kTokenizerConfig =
    R"({"tokenizer_class":"WhisperTokenizer","eos_token":"<|endoftext|>"})";

// The special tokens after the text vocabulary, in the real vocabulary's order: end of text,
// start of transcript, the languages, the task and control tokens, the timestamps of a window.
std::vector<platform::tokenizers::testing::FixtureAddedToken> specialTokens(
    std::span<const char* const> languages) {
  // The ids these receive are assigned by makeTokenizerJson, which is why callers look them up by
  // text.
  std::vector<platform::tokenizers::testing::FixtureAddedToken> added = {{"<|endoftext|>"},
                                                                         {"<|startoftranscript|>"}};
  for (const char* code : languages) added.push_back({fmt::format("<|{}|>", code)});
  for (const char* special : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                              "<|nospeech|>", "<|notimestamps|>"}) {
    added.push_back({special});
  }
  // step <= 1500 gives 1501 timestamps, <|0.00|> to <|30.00|> in steps of 0.02.
  for (int step = 0; step <= 1500; ++step)
    added.push_back({fmt::format("<|{:.2f}|>", step * 0.02)});
  return added;
}

void writeText(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << contents;
  // The stream state is checked after writing, so a failed open or write throws with the path.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeModel(const fs::path& folder, const std::string& name, const json& document) {
  // A model is a folder <name>.mlmodelc holding its manifest as model.json, indented by two
  // spaces.
  writeText(folder / (name + ".mlmodelc") / "model.json", document.dump(2));
}

std::int64_t idOf(const platform::tokenizers::BpeTokenizer& tokenizer, const std::string& text) {
  const auto id = tokenizer.tokenToId(text);
  // The vocabulary is generated here, so a missing text is a programming error rather than bad
  // input.
  if (!id) throw std::logic_error("the generated vocabulary lacks " + text);
  return *id;
}

}  // namespace

ScriptedVariant writeScriptedVariant(const fs::path& folder, const ScriptedVariantScript& script) {
  // The vocabulary: bytes and merges learned from the text, then the special tokens and the
  // timestamps of a whole window, as the real vocabulary orders them.
  const std::string tokenizerJson = platform::tokenizers::testing::makeTokenizerJson(
      {script.text, script.text}, 24, specialTokens(kLanguages));
  writeText(folder / "tokenizer.json", tokenizerJson);
  writeText(folder / "tokenizer_config.json", kTokenizerConfig);

  const auto tokenizer = platform::tokenizers::BpeTokenizer::fromJson(tokenizerJson);
  ScriptedVariant variant;
  variant.folder = folder;
  variant.vocabularySize = static_cast<std::int64_t>(tokenizer->size());
  // The text tokens the decoder is scripted to produce, widened from int32.
  for (const std::int32_t id : tokenizer->encode(script.text)) variant.textTokens.push_back(id);

  const std::int64_t startOfTranscript = idOf(*tokenizer, "<|startoftranscript|>");
  const std::int64_t transcribe = idOf(*tokenizer, "<|transcribe|>");
  const std::int64_t translate = idOf(*tokenizer, "<|translate|>");
  const std::int64_t endOfText = idOf(*tokenizer, "<|endoftext|>");
  const std::int64_t start = idOf(*tokenizer, "<|0.00|>");
  // Closing timestamp: the scripted transcription spans 0.00 to 2.00.
  const std::int64_t end = idOf(*tokenizer, "<|2.00|>");

  // Rules answer the longest suffix of what the decoder has seen.
  json rules = json::array();
  // Each rule keys on the whole history from the start timestamp on. Example with textTokens [a,
  // b]: [transcribe] gives start, [start] gives a, [start, a] gives b, [start, a, b] gives end,
  // and [start, a, b, end] gives endOfText, each at the default logit of 5 against a fill of -10.
  // With unsure set, none of these rules exist.
  if (!script.unsure) {
    rules.push_back(rule({transcribe}, start));
    std::vector<std::int64_t> history = {start};
    for (const std::int64_t token : variant.textTokens) {
      rules.push_back(rule(history, token));
      history.push_back(token);
    }
    rules.push_back(rule(history, end));
    history.push_back(end);
    rules.push_back(rule(history, endOfText));
  }
  if (script.spokenLanguage) {
    rules.push_back(
        rule({startOfTranscript}, idOf(*tokenizer, fmt::format("<|{}|>", *script.spokenLanguage))));
  }

  const std::int64_t e = kEmbedDim;
  const std::int64_t s = kCacheLength;
  // Same layout as the ScriptedDecoderScript decoder, with a 32-position cache and logits over the
  // whole generated vocabulary.
  auto decoder = manifest(
      "scriptedDecoder",
      json::array({arrayFeature("input_ids", "int32", {1}),
                   arrayFeature("cache_length", "int32", {1}),
                   arrayFeature("key_cache", "float16", {1, e, 1, s}),
                   arrayFeature("value_cache", "float16", {1, e, 1, s}),
                   arrayFeature("kv_cache_update_mask", "int32", {1, s}),
                   arrayFeature("encoder_output_embeds", "float16", {1, kEncoderWidth, 1, kFrames}),
                   arrayFeature("decoder_key_padding_mask", "float16", {1, s})}),
      json::array({arrayFeature("logits", "float16", {1, 1, variant.vocabularySize}),
                   arrayFeature("key_cache_updates", "float16", {1, e, 1, 1}),
                   arrayFeature("value_cache_updates", "float16", {1, e, 1, 1}),
                   arrayFeature("alignment_heads_weights", "float16", {1, kFrames})}));
  decoder["scriptedDecoder"] = {{"fill", -10}, {"rules", rules}, {"faults", json::array()}};
  writeModel(folder, "TextDecoder", decoder);

  auto prefill = manifest(
      "scriptedPrefill",
      json::array({arrayFeature("task", "int32", {1}), arrayFeature("language", "int32", {1})}),
      json::array({arrayFeature("key_cache_prefill", "float16", {1, e, 1, kPrefillPositions}),
                   arrayFeature("value_cache_prefill", "float16", {1, e, 1, kPrefillPositions})}));
  // The prefill model is given the same start-of-transcript and task ids the rules were built
  // from.
  prefill["scriptedPrefill"] = {{"startOfTranscript", startOfTranscript},
                                {"taskTokens", {transcribe, translate}}};
  writeModel(folder, "TextDecoderContextPrefill", prefill);

  writeModel(
      folder, "MelSpectrogram",
      platform::ml::LogMelSpectrogramModel::manifest(480000, 80, platform::ml::DataType::float16));
  // The encoder maps [1, 80, 1, 3000] mel features to [1, 4, 1, 6] embeddings, the shape the
  // decoder declares for encoder_output_embeds.
  writeModel(
      folder, "AudioEncoder",
      manifest("scriptedEncoder",
               json::array({arrayFeature("melspectrogram_features", "float16", {1, 80, 1, 3000})}),
               json::array({arrayFeature("encoder_output_embeds", "float16",
                                         {1, kEncoderWidth, 1, kFrames})})));
  return variant;
}

ScriptedVariant writeScriptedHubRepository(const fs::path& hubRoot,
                                           const ScriptedVariantScript& script) {
  // The variant is written to hubRoot/kScriptedVariantRepo/kScriptedVariantName.
  return writeScriptedVariant(hubRoot / kScriptedVariantRepo / kScriptedVariantName, script);
}

std::string fullVocabularyTokenizerJson(const std::vector<std::string>& corpus, int mergeCount) {
  // makeTokenizerJson is asked for 50257 text tokens, the wrapper's default id of <|endoftext|>,
  // ahead of special tokens carrying every language.
  constexpr std::size_t kTextTokens = 50257;
  return platform::tokenizers::testing::makeTokenizerJson(
      corpus, mergeCount, specialTokens(kAllLanguages), kTextTokens);
}

void writeFullVocabularyTokenizer(const fs::path& folder) {
  writeText(folder / "tokenizer.json",
            fullVocabularyTokenizerJson({" hello world", " hello world"}, 24));
  writeText(folder / "tokenizer_config.json", kTokenizerConfig);
}

void writeWav(const fs::path& file, const std::vector<float>& samples) {
  const auto put32 = [](std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto put16 = [](std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
  };
  // Two bytes per 16-bit sample; the RIFF size field counts the 36 header bytes after it plus the
  // data.
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);      // PCM
  put16(out, 1);      // mono
  put32(out, 16000);  // rate
  put32(out, 32000);  // bytes per second
  put16(out, 2);      // block size
  put16(out, 16);     // bits
  out += "data";
  put32(out, dataBytes);
  for (const float sample : samples) {
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
    // Clamped to [-1, 1] and scaled by 32767, so 0.5 gives 16384 after rounding and -1 gives
    // -32767. The int16-to-uint16 cast keeps the two's-complement bits, which put16 writes
    // little-endian.
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767))));
  }
  writeText(file, out);
}

std::vector<float> toneSamples(double seconds) {
  // The sample count truncates seconds * 16000, so 0.5 s gives 8000 samples of a 440 Hz sine at
  // amplitude 0.1.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  }
  return samples;
}

}  // namespace dazivizi::testing
