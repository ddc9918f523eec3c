#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dazivizi::testing {

// A model variant folder made of the engine's built-in test kinds: the real log-mel model, a
// scripted encoder, a scripted text decoder with its context-prefill model, and a generated
// byte-level tokenizer ("tokenizer.json") with the special and timestamp tokens. The decoder says
// `text` between the timestamps 0.00 and 2.00 in every window, whatever the audio.
struct ScriptedVariantScript {
  std::string text = " hello world";
  // When set, the decoder's language step picks this language ("es", "fr", "de", "zh" or "en").
  std::optional<std::string> spokenLanguage;
  // Every decode's first token is too unlikely, so every temperature of the ladder is tried.
  bool unsure = false;
};

struct ScriptedVariant {
  std::filesystem::path folder;
  // The ids `text` is said with, and the vocabulary's size.
  std::vector<std::int64_t> textTokens;
  std::int64_t vocabularySize = 0;
};

// The folder name the application asks for by default.
inline constexpr const char* kScriptedVariantName = "openai_whisper-base";
// The repository of the application's default model: its checkpoint folder holds the converted
// variant folder.
inline constexpr const char* kScriptedVariantRepo = "openai/whisper-base";

// Writes the variant into `folder` (created when missing).
ScriptedVariant writeScriptedVariant(const std::filesystem::path& folder,
                                     const ScriptedVariantScript& script = {});

// Writes the variant where the application finds its default model already converted, below a
// models folder `hubRoot`: `<hubRoot>/<repository>/<variant name>`.
ScriptedVariant writeScriptedHubRepository(const std::filesystem::path& hubRoot,
                                           const ScriptedVariantScript& script = {});

// "tokenizer.json" and "tokenizer_config.json" of a byte-level tokenizer of the full multilingual
// vocabulary (51865 ids): a few text tokens padded with fillers to 50257 ids, then the special
// tokens at their usual ids (end of text 50257, start of transcript 50258, English 50259, ...,
// no timestamps 50363, timestamps from 50364). Files already there are replaced.
void writeFullVocabularyTokenizer(const std::filesystem::path& folder);
// The "tokenizer.json" document of that vocabulary with its merges learned from `corpus`
// instead (at most `mergeCount` of them).
std::string fullVocabularyTokenizerJson(const std::vector<std::string>& corpus, int mergeCount);

// A 16 kHz mono 16-bit PCM WAV file of the samples.
void writeWav(const std::filesystem::path& file, const std::vector<float>& samples);
// `seconds` of a quiet 440 Hz tone at 16 kHz.
std::vector<float> toneSamples(double seconds);

}  // namespace dazivizi::testing
