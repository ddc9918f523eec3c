#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/text/LogitsFilter.h"
#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "platform/ml/Model.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"
#include "tests/tools/convert-model/GreedyDecoding.h"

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

// Two seconds (or `count` samples) of a chord with a little deterministic noise.
std::vector<float> speechLikeSamples(std::size_t count = 32000) {
  std::vector<float> samples(count);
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

// The log-mel features of the file's window from `startAt` on, as the converted mel stage
// computes them.
std::vector<float> melOf(const fs::path& variant, const fs::path& wav, std::int64_t startAt = 0) {
  const auto samples = dazivizi::AudioProcessor::loadAudioAsFloatArray(wav);
  const auto window = dazivizi::AudioProcessor::padOrTrimAudio(samples, startAt);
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

// The converted random checkpoint with one WAV file and its first window's log-mel features,
// made once for the tests below.
class ConvertedVariant : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSampleLength = 12;
  static constexpr std::int64_t kEndOfText = 50257;

  static void SetUpTestSuite() {
    folder_ = new TemporaryModelFolder();
    const auto checkpoint = folder_->path() / "checkpoint";
    // Small token embeddings: with the logits tied to them, full-sized ones make every step
    // repeat the token before it, and the decode would never leave the special tokens.
    runReference(fmt::format("checkpoint '{}' --embedding-scale 0.1", checkpoint.string()));
    // The placeholder tokenizer gives way to one whose special tokens keep their usual ids.
    dazivizi::testing::writeFullVocabularyTokenizer(checkpoint);
    // The default storage: the engine's caches and masks are half precision.
    platform::ml::convertCheckpoint(checkpoint, folder_->path() / "variant");

    const auto wav = folder_->path() / "audio.wav";
    dazivizi::testing::writeWav(wav, speechLikeSamples());
    writeMel(folder_->path() / "mel.safetensors", melOf(folder_->path() / "variant", wav));
  }
  static void writeMel(const fs::path& file, const std::vector<float>& mel) {
    const SafetensorsEntry entry{
        "mel", SafetensorsFile::DType::f32, {80, 3000}, std::as_bytes(std::span(mel))};
    writeSafetensors(file, std::span(&entry, 1));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static fs::path path(const char* name) { return folder_->path() / name; }

  // The numpy reference's greedy decode of the window from the start-of-transcript token on,
  // closed with the end-of-text token, after the previous-text `prompt` when one is given.
  static std::vector<std::int64_t> referenceTokens(const std::vector<std::int64_t>& prompt = {},
                                                   const char* melFile = "mel.safetensors") {
    std::string promptArgument;
    for (const auto token : prompt) {
      promptArgument += (promptArgument.empty() ? "" : ",") + std::to_string(token);
    }
    const auto out = path("reference.safetensors");
    runReference(fmt::format("reference '{}' '{}' --mel '{}' --steps {} --half{}",
                             path("checkpoint").string(), out.string(), path(melFile).string(),
                             kSampleLength + 1,
                             prompt.empty() ? "" : " --prompt " + promptArgument));
    std::vector<std::int64_t> tokens;
    for (const float token : SafetensorsFile::open(out).floats("tokens")) {
      tokens.push_back(static_cast<std::int64_t>(token));
    }
    constexpr std::int64_t kStartOfTranscript = 50258;
    const auto start = std::find(tokens.begin(), tokens.end(), kStartOfTranscript);
    tokens.erase(tokens.begin(), start);
    // A decode cut at the sample length is closed with the end-of-text token.
    if (tokens.empty() || tokens.back() != kEndOfText) tokens.push_back(kEndOfText);
    return tokens;
  }

  // Offline from the local folder: no hub, no prefill model.
  static std::shared_ptr<dazivizi::Dazivizi> engine(
      std::optional<std::vector<std::shared_ptr<dazivizi::LogitsFiltering>>> filters = {},
      std::shared_ptr<dazivizi::SegmentSeeking> seeker = nullptr) {
    dazivizi::DaziviziConfig config;
    config.modelFolder = path("variant").string();
    config.tokenizerFolder = path("tokenizers");
    config.download = false;
    config.verbose = false;
    config.logitsFilters = std::move(filters);
    config.segmentSeeker = std::move(seeker);
    return dazivizi::Dazivizi::create(config);
  }

  static dazivizi::DecodingOptions::Arguments greedyArguments() {
    auto arguments = quorvane::testing::greedyEnglishArguments();
    arguments.withoutTimestamps = true;
    arguments.sampleLength = kSampleLength;
    return arguments;
  }

  static TemporaryModelFolder* folder_;
};

TemporaryModelFolder* ConvertedVariant::folder_ = nullptr;

// Makes the end token the only choice at the first step it sees, whatever the network says.
class EndTokenFirst final : public dazivizi::LogitsFiltering {
 public:
  MultiArray filterLogits(MultiArray logits, const std::vector<std::int64_t>&) override {
    if (seen_++ > 0) return logits;
    for (std::int64_t i = 0; i < logits.count(); ++i) {
      logits.setDoubleValue(i, i == 50257 ? 0.0 : -std::numeric_limits<double>::infinity());
    }
    return logits;
  }

 private:
  int seen_ = 0;
};

// The engine's seeker, which skips the first window it is given as silence.
class FirstWindowSilent final : public dazivizi::SegmentSeeker {
 public:
  std::pair<std::int64_t, std::optional<std::vector<dazivizi::TranscriptionSegment>>>
  findSeekPointAndSegments(const dazivizi::DecodingResult& result,
                           const dazivizi::DecodingOptions& options, std::int64_t allSegmentsCount,
                           std::int64_t currentSeek, std::int64_t segmentSize,
                           std::int64_t sampleRate, std::int64_t timeToken,
                           std::int64_t specialToken,
                           const dazivizi::WhisperTokenizer& tokenizer) const override {
    if (!skipped_.exchange(true)) return {currentSeek + segmentSize, std::nullopt};
    return SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek,
                                                   segmentSize, sampleRate, timeToken, specialToken,
                                                   tokenizer);
  }

 private:
  mutable std::atomic<bool> skipped_ = false;
};

// The engine's seeker, which notes the alignment rows the word pass is given for each window's
// tokens.
class AlignmentRowsNoted final : public dazivizi::SegmentSeeker {
 public:
  std::optional<std::vector<dazivizi::TranscriptionSegment>> addWordTimestamps(
      const std::vector<dazivizi::TranscriptionSegment>& segments,
      const MultiArray& alignmentWeights, const dazivizi::WhisperTokenizer& tokenizer,
      std::int64_t seek, std::int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp,
      const dazivizi::DecodingOptions& options,
      const dazivizi::TranscriptionTimings& timings) const override {
    const std::int64_t frames = alignmentWeights.shape().back();
    std::int64_t tokens = 0;
    for (const auto& segment : segments) tokens += static_cast<std::int64_t>(segment.tokens.size());
    for (std::int64_t r = 0; r < tokens && r < alignmentWeights.shape().front(); ++r) {
      std::vector<float> row;
      for (std::int64_t f = 0; f < frames; ++f) {
        row.push_back(static_cast<float>(alignmentWeights.doubleValue(r * frames + f)));
      }
      rows.push_back(std::move(row));
    }
    return SegmentSeeker::addWordTimestamps(segments, alignmentWeights, tokenizer, seek,
                                            segmentSize, prependPunctuations, appendPunctuations,
                                            lastSpeechTimestamp, options, timings);
  }
  mutable std::vector<std::vector<float>> rows;
};

// Whether `actual` is within `tolerance` of `expected`, relative to the largest expected
// magnitude.
::testing::AssertionResult closeTo(const std::vector<float>& actual,
                                   const std::vector<float>& expected, double tolerance) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " values, expected " << expected.size();
  }
  double scale = 0;
  double worst = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    scale = std::max(scale, std::fabs(double(expected[i])));
    worst = std::max(worst, std::fabs(double(actual[i]) - double(expected[i])));
  }
  if (worst <= tolerance * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error " << worst << " against a scale of " << scale;
}

}  // namespace

// The whole road on the converted random checkpoint, nothing scripted: WAV, log-mel, encoder,
// the decoder loop forcing the start tokens through the network, greedy tokens, text. The
// tokens must be the numpy reference's greedy decode of the same log-mel features; the text is
// whatever the random weights say.
TEST_F(ConvertedVariant, TranscribesAWavFileAsTheReferenceDecodesIt) {
  const auto expected = referenceTokens();
  ASSERT_GT(expected.size(), 5u);

  const auto transcriber = engine();
  ASSERT_EQ(transcriber->modelState(), deriviz::ModelState::loaded);
  const auto results =
      transcriber->transcribe(path("audio.wav"), dazivizi::DecodingOptions(greedyArguments()));
  ASSERT_EQ(results.size(), 1u);
  const auto segments = results.front()->segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments.front().tokens, expected);
  // The text tokens the random weights chose are the tokenizer's fillers, named by their ids.
  std::string text;
  for (const auto token : expected) {
    if (token < kEndOfText) text += fmt::format("<filler{}>", token);
  }
  EXPECT_EQ(results.front()->text(), text);
}

// A dictionary prompt is forced through the network position by position; an end token the
// network would choose at a forced position (here made the only choice at the first one) is
// replaced by the prompt, and the window decodes as the reference does after the same prompt.
TEST_F(ConvertedVariant, AnEndTokenAtAForcedPromptPositionDoesNotEndTheWindow) {
  const std::vector<std::int64_t> prompt = {1000, 2000, 3000};
  const auto expected = referenceTokens(prompt);
  ASSERT_GT(expected.size(), 5u);

  auto arguments = greedyArguments();
  arguments.promptTokens = prompt;
  const auto transcriber = engine(
      std::vector<std::shared_ptr<dazivizi::LogitsFiltering>>{std::make_shared<EndTokenFirst>()});
  const auto results =
      transcriber->transcribe(path("audio.wav"), dazivizi::DecodingOptions(arguments));
  ASSERT_EQ(results.size(), 1u);
  const auto segments = results.front()->segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments.front().tokens, expected);
}

// Word timings after a dictionary prompt: the word pass is given, for token r of the window, the
// cross-attention of the step that predicted it, which the reference computes at the prompt's
// length + r - 1.
TEST_F(ConvertedVariant, WordTimingsAfterADictionaryPromptReadTheRowsOfTheirTokens) {
  const std::vector<std::int64_t> prompt = {1000, 2000, 3000};
  const auto expected = referenceTokens(prompt);
  const auto alignment = SafetensorsFile::open(path("reference.safetensors")).floats("alignment");
  const std::size_t promptLength = prompt.size() + 1;

  auto arguments = greedyArguments();
  arguments.promptTokens = prompt;
  arguments.wordTimestamps = true;
  const auto seeker = std::make_shared<AlignmentRowsNoted>();
  const auto results =
      engine({}, seeker)->transcribe(path("audio.wav"), dazivizi::DecodingOptions(arguments));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results.front()->segments().front().tokens, expected);
  // Row 0 is the start-of-transcript token's, which no step predicted; the closing end token's
  // step ended the window before its row was written.
  ASSERT_EQ(seeker->rows.size(), expected.size());
  for (std::size_t r = 1; r + 1 < expected.size(); ++r) {
    const std::size_t step = promptLength + r - 1;
    ASSERT_LE((step + 1) * 1500, alignment.size());
    const std::vector<float> reference(
        alignment.begin() + static_cast<std::ptrdiff_t>(step * 1500),
        alignment.begin() + static_cast<std::ptrdiff_t>((step + 1) * 1500));
    EXPECT_TRUE(closeTo(seeker->rows[r], reference, 5e-3)) << "token " << r;
  }
}

// Forty seconds: two windows, each decoded from the prefilled state whatever the window before
// left in the caches and masks, so each gives the reference's decode of its own features.
class ConvertedVariantLongFile : public ConvertedVariant {
 protected:
  static void SetUpTestSuite() {
    ConvertedVariant::SetUpTestSuite();
    dazivizi::testing::writeWav(path("long.wav"), speechLikeSamples(640000));
    writeMel(path("first.safetensors"), melOf(path("variant"), path("long.wav"), 0));
    writeMel(path("second.safetensors"), melOf(path("variant"), path("long.wav"), 480000));
  }
};

TEST_F(ConvertedVariantLongFile, AWindowRunToItsSampleLengthLeavesTheNextOneTheReferencesDecode) {
  const auto first = referenceTokens({}, "first.safetensors");
  const auto second = referenceTokens({}, "second.safetensors");
  // The first window must run to its limit (no end token of its own) for the test to mean
  // anything: its last step opens the position at the limit.
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kSampleLength + 2));

  const auto results =
      engine()->transcribe(path("long.wav"), dazivizi::DecodingOptions(greedyArguments()));
  ASSERT_EQ(results.size(), 1u);
  const auto segments = results.front()->segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].tokens, first);
  EXPECT_EQ(segments[1].tokens, second);
}

TEST_F(ConvertedVariantLongFile, AWindowSkippedAsSilenceLeavesTheNextOneTheReferencesDecode) {
  const auto second = referenceTokens({}, "second.safetensors");
  const auto results =
      engine({}, std::make_shared<FirstWindowSilent>())
          ->transcribe(path("long.wav"), dazivizi::DecodingOptions(greedyArguments()));
  ASSERT_EQ(results.size(), 1u);
  const auto segments = results.front()->segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].tokens, second);
}
