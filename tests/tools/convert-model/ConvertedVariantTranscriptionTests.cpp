#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "platform/ml/Model.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::ml::testing::TemporaryModelFolder;

void runReference(const std::string& arguments) {
  const std::string command =
      fmt::format("'{}' '{}' {}", QV_PYTHON3, QV_WHISPER_REFERENCE, arguments);
  ASSERT_EQ(std::system(command.c_str()), 0)
      << command << "\n(the reference needs python3 with numpy: scripts/install-deps)";
}

// Two seconds of a chord with a little deterministic noise.
std::vector<float> speechLikeSamples() {
  std::vector<float> samples(32000);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double noise = (static_cast<double>(state >> 8) / double(1 << 24) - 0.5) * 0.02;
    samples[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) +
                                    0.1 * std::sin(2 * M_PI * 660 * t + 0.3) + noise);
  }
  return samples;
}

// The log-mel features of the file's first window, as the converted mel stage computes them.
std::vector<float> melOf(const fs::path& variant, const fs::path& wav) {
  const auto samples = dazivizi::AudioProcessor::loadAudioAsFloatArray(wav);
  const auto window = dazivizi::AudioProcessor::padOrTrimAudio(samples);
  if (!window) throw std::runtime_error("no window");
  const auto mel = Model::load(variant / "MelSpectrogram.mlmodelc");
  DictionaryFeatureProvider input;
  input.set("audio", FeatureValue(*window));
  const auto output = mel->prediction(input);
  const auto features = output->featureValue("melspectrogram_features");
  if (!features || features->multiArrayValue() == nullptr) throw std::runtime_error("no mel");
  const auto values = features->multiArrayValue()->doubleValues();
  return {values.begin(), values.end()};
}

}  // namespace

// The whole road on the converted random checkpoint, nothing scripted: WAV, log-mel, encoder,
// the decoder loop forcing the start tokens through the network, greedy tokens, text. The
// tokens must be the numpy reference's greedy decode of the same log-mel features; the text is
// whatever the random weights say.
TEST(ConvertedVariant, TranscribesAWavFileAsTheReferenceDecodesIt) {
  TemporaryModelFolder folder;
  const auto checkpoint = folder.path() / "checkpoint";
  // Small token embeddings: with the logits tied to them, full-sized ones make every step
  // repeat the token before it, and the decode would never leave the special tokens.
  runReference(fmt::format("checkpoint '{}' --embedding-scale 0.1", checkpoint.string()));
  // The placeholder tokenizer gives way to one whose special tokens keep their usual ids.
  dazivizi::testing::writeFullVocabularyTokenizer(checkpoint);
  const auto variant = folder.path() / "variant";
  // The default storage: the engine's caches and masks are half precision.
  platform::ml::convertCheckpoint(checkpoint, variant);

  const auto wav = folder.path() / "audio.wav";
  dazivizi::testing::writeWav(wav, speechLikeSamples());
  const auto mel = melOf(variant, wav);
  const auto melFile = folder.path() / "mel.safetensors";
  const SafetensorsEntry entry{
      "mel", SafetensorsFile::DType::f32, {80, 3000}, std::as_bytes(std::span(mel))};
  writeSafetensors(melFile, std::span(&entry, 1));

  constexpr std::int64_t kSampleLength = 12;
  const auto referenceFile = folder.path() / "reference.safetensors";
  runReference(fmt::format("reference '{}' '{}' --mel '{}' --steps {} --half", checkpoint.string(),
                           referenceFile.string(), melFile.string(), kSampleLength + 1));
  std::vector<std::int64_t> expected;
  for (const float token : SafetensorsFile::open(referenceFile).floats("tokens")) {
    expected.push_back(static_cast<std::int64_t>(token));
  }
  ASSERT_GT(expected.size(), 5u);

  // Offline from the local folder: no hub, no prefill model.
  dazivizi::DaziviziConfig config;
  config.modelFolder = variant.string();
  config.tokenizerFolder = folder.path() / "tokenizers";
  config.download = false;
  config.verbose = false;
  const auto engine = dazivizi::Dazivizi::create(config);
  ASSERT_EQ(engine->modelState(), deriviz::ModelState::loaded);

  dazivizi::DecodingOptions::Arguments arguments;
  arguments.language = "en";
  arguments.detectLanguage = false;
  arguments.withoutTimestamps = true;
  arguments.sampleLength = kSampleLength;
  arguments.temperatureFallbackCount = 0;
  arguments.supressTokens = std::vector<std::int64_t>{};
  arguments.compressionRatioThreshold = std::nullopt;
  arguments.logProbThreshold = std::nullopt;
  arguments.firstTokenLogProbThreshold = std::nullopt;
  arguments.noSpeechThreshold = std::nullopt;
  const auto results = engine->transcribe(wav, dazivizi::DecodingOptions(arguments));
  ASSERT_EQ(results.size(), 1u);
  const auto segments = results.front()->segments();
  ASSERT_EQ(segments.size(), 1u);
  // A decode cut at the sample length is closed with the end-of-text token.
  constexpr std::int64_t kEndOfText = 50257;
  if (expected.back() != kEndOfText) expected.push_back(kEndOfText);
  EXPECT_EQ(segments.front().tokens, expected);
  // The text tokens the random weights chose are the tokenizer's fillers, named by their ids.
  std::string text;
  for (const auto token : expected) {
    if (token < kEndOfText) text += fmt::format("<filler{}>", token);
  }
  EXPECT_EQ(results.front()->text(), text);
}
