/*
 * Checks checkpoints converted by `convertCheckpoint` against a numpy reference script run through
 * python3, which both writes random checkpoints and computes their forward pass into a safetensors
 * file. `DecoderState` drives the converted decoder one token at a time: it zeroes key and value
 * caches shaped from the model's `key_cache` input, builds the position masks, and writes each
 * step's cache updates back before the next step. The parameterized test compares encoder frames
 * and every decoder step's logits, cache updates and alignment weights within a relative tolerance
 * per storage type. The remaining tests check the files and shapes a conversion writes, the errors
 * it raises on broken checkpoints, and that the decoder gives the same answers when an encoder
 * output is rewritten in place or two windows run on it at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

using namespace platform::ml;
using platform::ml::testing::TemporaryModelFolder;

namespace {

namespace fs = std::filesystem;

// The arguments are inserted unquoted, so each caller quotes its own paths in its format string.
void runReference(const std::string& arguments) {
  const std::string command =
      fmt::format("'{}' '{}' {}", QV_PYTHON3, QV_WHISPER_REFERENCE, arguments);
  ASSERT_EQ(std::system(command.c_str()), 0)
      << command << "\n(the reference needs python3 with numpy: scripts/install-deps)";
}

// Whether `actual` is within `tolerance` of `expected`, relative to the largest expected
// magnitude (element-wise relative errors are meaningless near zero).
::testing::AssertionResult closeTo(const std::vector<float>& actual,
                                   const std::vector<float>& expected, double tolerance) {
  // Sizes are checked first so that every index below is valid in both vectors.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " values, expected " << expected.size();
  }
  // The tolerance scales with the largest expected magnitude: with tolerance 2e-5 and a largest
  // value of 10, any element may be off by up to 2e-4.
  double scale = 0;
  for (const float value : expected) scale = std::max(scale, std::fabs(double(value)));
  std::size_t worst = 0;
  double worstError = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double error = std::fabs(double(actual[i]) - double(expected[i]));
    // A strict comparison means that among equal largest errors the earliest element is reported;
    // an all-zero error leaves element 0 as the one named.
    if (!(error <= worstError)) {
      worst = i;
      worstError = error;
    }
  }
  if (worstError <= tolerance * scale) return ::testing::AssertionSuccess();
  // The reported error is divided by the scale, so it reads on the same footing as the tolerance.
  return ::testing::AssertionFailure()
         << "element " << worst << " is " << actual[worst] << ", expected " << expected[worst]
         << " (error " << worstError / scale << " of the largest magnitude " << scale << ")";
}

// Cuts row `row` of a row-major matrix `width` values wide; the caller must keep (row + 1) * width
// within the matrix.
std::vector<float> rowOf(const std::vector<float>& matrix, std::size_t row, std::size_t width) {
  return {matrix.begin() + static_cast<std::ptrdiff_t>(row * width),
          matrix.begin() + static_cast<std::ptrdiff_t>((row + 1) * width)};
}

// The returned reference points into `holder`, so it stays valid only while that holder lives and
// is not reassigned; callers reading several outputs give each one its own holder.
const MultiArray& outputArray(const FeatureProvider& output, std::string_view name,
                              std::optional<FeatureValue>& holder) {
  holder = output.featureValue(name);
  if (!holder || holder->multiArrayValue() == nullptr) {
    throw std::runtime_error("no output " + std::string(name));
  }
  return *holder->multiArrayValue();
}

std::vector<float> valuesOf(const MultiArray& array) {
  const auto values = array.doubleValues();
  return {values.begin(), values.end()};
}

// Every element is set through `setDoubleValue`, so `fill` is converted to whatever `type` stores.
MultiArray arrayOf(std::vector<std::int64_t> shape, DataType type, double fill = 0) {
  MultiArray array(std::move(shape), type);
  for (std::int64_t i = 0; i < array.count(); ++i) array.setDoubleValue(i, fill);
  return array;
}

// The decoder inputs of one window, laid out and advanced as the engine's window loop does.
struct DecoderState {
  // The cache dimensions come from the decoder's own `key_cache` input, laid out as [1, width, 1,
  // length]; both caches start as zeros of the model's cache data type.
  DecoderState(const Model& decoder, MultiArray encoderOutput) : encoder(std::move(encoderOutput)) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto& constraint = *inputs.at("key_cache").multiArrayConstraint;
    type = constraint.dataType;
    cacheWidth = constraint.shape[1];
    cacheLength = constraint.shape[3];
    keys = arrayOf(constraint.shape, type);
    values = arrayOf(constraint.shape, type);
  }

  // One step of `token` at `position`; the step's cache updates are written back.
  std::shared_ptr<const FeatureProvider> step(const Model& decoder, std::int32_t token,
                                              std::int64_t position) {
    // Every step sends all seven inputs again, including the full caches as they stand after the
    // earlier steps.
    DictionaryFeatureProvider input;
    auto ids = arrayOf({1}, DataType::int32, token);
    auto length = arrayOf({1}, DataType::int32, static_cast<double>(position));
    // The update mask is zero except at `position`, which must be below `cacheLength`.
    auto update = arrayOf({1, cacheLength}, DataType::int32);
    update.setDoubleValue(position, 1);
    // Positions 0 through `position` are open with 0 and later ones are masked with -10000; at
    // position 2, entries 0 to 2 are 0 and 3 to 223 are -10000.
    auto padding = arrayOf({1, cacheLength}, type, -10000);
    for (std::int64_t j = 0; j <= position; ++j) padding.setDoubleValue(j, 0);
    input.set("input_ids", FeatureValue(ids));
    input.set("cache_length", FeatureValue(length));
    input.set("key_cache", FeatureValue(keys));
    input.set("value_cache", FeatureValue(values));
    input.set("kv_cache_update_mask", FeatureValue(update));
    input.set("decoder_key_padding_mask", FeatureValue(padding));
    input.set("encoder_output_embeds", FeatureValue(encoder));
    auto output = decoder.prediction(input);
    std::optional<FeatureValue> keyHolder, valueHolder;
    const auto& keyUpdates = outputArray(*output, "key_cache_updates", keyHolder);
    const auto& valueUpdates = outputArray(*output, "value_cache_updates", valueHolder);
    // Each channel's update goes into column `position` of its row in the [1, width, 1, length]
    // layout: channel 1 at position 3 with length 224 is index 227. Without this write-back, later
    // steps would attend to zeros.
    for (std::int64_t c = 0; c < cacheWidth; ++c) {
      keys.setDoubleValue(c * cacheLength + position, keyUpdates.doubleValue(c));
      values.setDoubleValue(c * cacheLength + position, valueUpdates.doubleValue(c));
    }
    return output;
  }

  DataType type;
  std::int64_t cacheWidth;
  std::int64_t cacheLength;
  // Both caches are replaced in the constructor body; these initial values are never used.
  MultiArray keys{{1}, DataType::float32};
  MultiArray values{{1}, DataType::float32};
  MultiArray encoder;
};

// `type` is both the conversion storage and the encoder input type, `tolerance` is relative to the
// largest expected magnitude, and the two argument strings go to the reference's `checkpoint` and
// `reference` commands.
struct StorageCase {
  const char* name;
  DataType type;
  double tolerance;
  const char* checkpointArguments;
  const char* referenceArguments;
};
// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const StorageCase& value, std::ostream* out) {
  *out << value.name;
}

class WhisperNetworks : public ::testing::TestWithParam<StorageCase> {};

}  // namespace

// The converted networks against an independent numpy forward pass of the same random checkpoint
// (d = 64, 2 + 2 layers, 4 heads, the full vocabulary): the encoder output frame by frame, then
// eight decoder steps (the forced start tokens, then greedy ones) with their logits, cache
// updates and alignment weights.
TEST_P(WhisperNetworks, MatchTheNumpyReferenceStepByStep) {
  const StorageCase& storage = GetParam();
  TemporaryModelFolder folder;
  const auto checkpoint = folder.path() / "checkpoint";
  const auto referenceFile = folder.path() / "reference.safetensors";
  // The first run writes the random checkpoint; the second computes the reference forward pass of
  // that checkpoint into `referenceFile`.
  runReference(fmt::format("checkpoint '{}' {}", checkpoint.string(), storage.checkpointArguments));
  runReference(fmt::format("reference '{}' '{}' {}", checkpoint.string(), referenceFile.string(),
                           storage.referenceArguments));
  const auto variant = folder.path() / "variant";
  convertCheckpoint(checkpoint, variant, ConversionOptions{storage.type});
  const auto reference = SafetensorsFile::open(referenceFile);

  const auto encoder = Model::load(variant / "AudioEncoder.mlmodelc");
  const auto mel = reference.floats("mel");  // [80, 3000]
  // The reference mel is [80, 3000] row-major, which copies element for element into [1, 80, 1,
  // 3000].
  MultiArray melArray({1, 80, 1, 3000}, storage.type);
  for (std::size_t i = 0; i < mel.size(); ++i) {
    melArray.setDoubleValue(static_cast<std::int64_t>(i), mel[i]);
  }
  DictionaryFeatureProvider encoderInput;
  encoderInput.set("melspectrogram_features", FeatureValue(melArray));
  const auto encoded = encoder->prediction(encoderInput);
  std::optional<FeatureValue> holder;
  const MultiArray embeddings = outputArray(*encoded, "encoder_output_embeds", holder);
  ASSERT_EQ(embeddings.shape(), (MultiArray::Shape{1, 64, 1, 1500}));
  // The reference is frame-major [1500, 64]; the output is [1, 64, 1, 1500].
  const auto expectedFrames = reference.floats("encoder");
  std::vector<float> actualFrames(expectedFrames.size());
  // Transposes the channel-major output into the reference's frame-major order: channel 2 at frame
  // 5 is output index 3005 and lands at index 322.
  for (std::int64_t c = 0; c < 64; ++c) {
    for (std::int64_t t = 0; t < 1500; ++t) {
      actualFrames[static_cast<std::size_t>(t * 64 + c)] =
          static_cast<float>(embeddings.doubleValue(c * 1500 + t));
    }
  }
  EXPECT_TRUE(closeTo(actualFrames, expectedFrames, storage.tolerance)) << "encoder output";

  const auto decoder = Model::load(variant / "TextDecoder.mlmodelc");
  DecoderState state(*decoder, embeddings);
  // A cache width of 128 is the reference checkpoint's d = 64 over its two decoder layers, which
  // is also the row width of the update rows compared below.
  EXPECT_EQ(state.cacheWidth, 2 * 64);
  EXPECT_EQ(state.cacheLength, 224);
  const auto tokens = reference.floats("tokens");
  const auto logits = reference.floats("logits");
  const auto keyUpdates = reference.floats("key_updates");
  const auto valueUpdates = reference.floats("value_updates");
  const auto alignment = reference.floats("alignment");
  constexpr std::size_t kVocabulary = 51865;
  // Each reference token is fed at its own position, so the caches fill exactly as the reference's
  // did.
  for (std::size_t p = 0; p < tokens.size(); ++p) {
    SCOPED_TRACE(fmt::format("step {} (token {})", p, tokens[p]));
    const auto output =
        state.step(*decoder, static_cast<std::int32_t>(tokens[p]), static_cast<std::int64_t>(p));
    // A holder per output keeps each of the four references alive for the comparisons.
    std::optional<FeatureValue> a, b, c, d;
    const auto stepLogits = valuesOf(outputArray(*output, "logits", a));
    EXPECT_TRUE(closeTo(stepLogits, rowOf(logits, p, kVocabulary), storage.tolerance));
    EXPECT_TRUE(closeTo(valuesOf(outputArray(*output, "key_cache_updates", b)),
                        rowOf(keyUpdates, p, 128), storage.tolerance));
    EXPECT_TRUE(closeTo(valuesOf(outputArray(*output, "value_cache_updates", c)),
                        rowOf(valueUpdates, p, 128), storage.tolerance));
    EXPECT_TRUE(closeTo(valuesOf(outputArray(*output, "alignment_heads_weights", d)),
                        rowOf(alignment, p, 1500), storage.tolerance));
    // Only float32 storage is held to the reference's exact greedy choice. Steps from 3 on have
    // their next token chosen greedily, and the last step has no next token to check.
    if (storage.type == DataType::float32 && p + 1 < tokens.size() && p >= 3) {
      // The reference chose the next token greedily; so must these logits.
      const auto best = std::max_element(stepLogits.begin(), stepLogits.end());
      EXPECT_EQ(best - stepLogits.begin(), static_cast<std::ptrdiff_t>(tokens[p + 1]));
    }
  }
}

// Each case's `name` becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Storage, WhisperNetworks,
    ::testing::Values(
        // Float32 storage throughout, the alignment heads of the last half of the layers.
        StorageCase{"Float32", DataType::float32, 2e-5, "", ""},
        // The engine's half-precision caches, with alignment heads named by the checkpoint.
        StorageCase{"Float16", DataType::float16, 1e-3, "--alignment-heads 1:0,1:2,0:3", "--half"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// A small checkpoint (d = 16, one layer each, two heads, 100 tokens) for the converter's checks.
fs::path smallCheckpoint(const TemporaryModelFolder& folder) {
  // d = 16 with a 100-token vocabulary keeps each conversion small.
  const auto checkpoint = folder.path() / "checkpoint";
  runReference(fmt::format("checkpoint '{}' --width 16 --layers 1 --heads 2 --vocabulary 100",
                           checkpoint.string()));
  return checkpoint;
}

// Only `ConversionError` is caught; any other exception propagates. A conversion that succeeds
// adds a failure and returns an empty message, so the caller's `find` fails as well.
std::string conversionFailure(const fs::path& checkpoint, const fs::path& variant) {
  try {
    convertCheckpoint(checkpoint, variant);
  } catch (const ConversionError& error) {
    return error.what();
  }
  ADD_FAILURE() << "converted " << checkpoint;
  return "";
}

}  // namespace

TEST(CheckpointConverter, WritesAVariantTheLoaderReads) {
  TemporaryModelFolder folder;
  const auto checkpoint = smallCheckpoint(folder);
  const auto variant = folder.path() / "variant";
  convertCheckpoint(checkpoint, variant);

  for (const char* file :
       {"tokenizer.json", "tokenizer_config.json", "generation_config.json", "config.json"}) {
    EXPECT_TRUE(fs::is_regular_file(variant / file)) << file;
  }
  // Conversion writes no prefill model.
  EXPECT_FALSE(fs::exists(variant / "TextDecoderContextPrefill.mlmodelc"));
  // The mel stage is checked through its manifest in `model.json` rather than by loading it.
  const auto mel = ModelManifest::parse(
      [&] {
        std::ifstream stream(variant / "MelSpectrogram.mlmodelc" / "model.json");
        return std::string(std::istreambuf_iterator<char>(stream), {});
      }(),
      variant / "MelSpectrogram.mlmodelc");
  EXPECT_EQ(mel.kind, platform::ml::kMelSpectrogramKind);
  EXPECT_EQ(mel.description.outputDescriptionsByName.at("melspectrogram_features")
                .multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 80, 1, 3000}));

  // The shapes the engine reads its dimensions from: cache width and length, encoder frames.
  const auto decoder = Model::load(variant / "TextDecoder.mlmodelc");
  const auto& inputs = decoder->modelDescription().inputDescriptionsByName;
  const auto& outputs = decoder->modelDescription().outputDescriptionsByName;
  // With d = 16 and one decoder layer, the cache width is 16. No `ConversionOptions` are passed
  // here, and the caches are float16.
  EXPECT_EQ(inputs.at("key_cache").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 16, 1, 224}));
  EXPECT_EQ(inputs.at("key_cache").multiArrayConstraint->dataType, DataType::float16);
  EXPECT_EQ(inputs.at("encoder_output_embeds").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 16, 1, 1500}));
  // The logits span the checkpoint's 100-token vocabulary.
  EXPECT_EQ(outputs.at("logits").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 1, 100}));
  EXPECT_EQ(outputs.at("alignment_heads_weights").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 1500}));
}

TEST(CheckpointConverter, RefusesBrokenCheckpointsAndLeavesNothingBehind) {
  TemporaryModelFolder folder;
  const auto checkpoint = smallCheckpoint(folder);
  const auto config = checkpoint / "config.json";
  // The original config is kept so that each broken case below starts from a valid checkpoint.
  std::string original;
  {
    std::ifstream stream(config);
    original.assign(std::istreambuf_iterator<char>(stream), {});
  }
  const auto variant = folder.path() / "variant";

  // A config holding only `d_model` must fail with a message naming the first missing key it
  // reports, `encoder_layers`.
  folder.writeFile("checkpoint/config.json", R"({"d_model": 16})");
  EXPECT_NE(conversionFailure(checkpoint, variant).find("encoder_layers"), std::string::npos);

  // More layers than the weights hold: the converted decoder cannot load.
  auto deeper = nlohmann::json::parse(original);
  deeper["decoder_layers"] = 2;
  folder.writeFile("checkpoint/config.json", deeper.dump());
  // The weights hold only layer 0, so the error names the first missing layer-1 weight.
  EXPECT_NE(conversionFailure(checkpoint, variant).find("layers.1."), std::string::npos);

  folder.writeFile("checkpoint/config.json", original);
  // A tokenizer larger than the engine reads is not copied.
  fs::resize_file(checkpoint / "tokenizer.json", (16u << 20) + 1);
  const auto tooLarge = conversionFailure(checkpoint, variant);
  EXPECT_NE(tooLarge.find("tokenizer.json: too large"), std::string::npos) << tooLarge;
  fs::remove(checkpoint / "tokenizer.json");
  EXPECT_NE(conversionFailure(checkpoint, variant).find("tokenizer.json"), std::string::npos);

  // Nothing half-written stays beside the variant.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // An existing variant is never replaced.
  folder.writeFile("checkpoint/tokenizer.json", "{}");
  // An existing `variant` folder holding a user's file must make the conversion fail and be left
  // untouched.
  folder.writeFile("variant/mine.txt", "keep");
  EXPECT_NE(conversionFailure(checkpoint, variant).find("already exists"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(variant / "mine.txt"));
  EXPECT_FALSE(fs::exists(variant / "TextDecoder.mlmodelc"));
}

// The decoder keeps the cross-attention keys of the last encoder output; an output rewritten in
// place (same storage) must not be served the old keys.
TEST(WhisperDecoder, RecomputesCrossKeysWhenTheEncoderOutputChangesInPlace) {
  TemporaryModelFolder folder;
  const auto variant = folder.path() / "variant";
  // Float32 storage lets the logits be compared for exact equality.
  convertCheckpoint(smallCheckpoint(folder), variant, ConversionOptions{DataType::float32});
  const auto decoder = Model::load(variant / "TextDecoder.mlmodelc");

  MultiArray encoderOutput({1, 16, 1, 1500}, DataType::float32);
  for (std::int64_t i = 0; i < encoderOutput.count(); ++i) {
    encoderOutput.setDoubleValue(i, std::sin(0.01 * static_cast<double>(i)));
  }
  const auto logitsOf = [](const FeatureProvider& output) {
    std::optional<FeatureValue> holder;
    return valuesOf(outputArray(output, "logits", holder));
  };
  DecoderState first(*decoder, encoderOutput);
  const auto before = logitsOf(*first.step(*decoder, 7, 0));
  // A repeated identical step must give identical logits, which makes the exact comparisons below
  // meaningful.
  EXPECT_EQ(logitsOf(*first.step(*decoder, 7, 0)), before);

  // The same array is rewritten with different values.
  for (std::int64_t i = 0; i < encoderOutput.count(); ++i) {
    encoderOutput.setDoubleValue(i, std::cos(0.02 * static_cast<double>(i)));
  }
  DecoderState rewritten(*decoder, encoderOutput);
  const auto after = logitsOf(*rewritten.step(*decoder, 7, 0));
  EXPECT_NE(after, before);
  // A freshly loaded decoder given a clone has no earlier keys to reuse, so its logits are the
  // baseline the rewritten output must match.
  const auto fresh = Model::load(variant / "TextDecoder.mlmodelc");
  DecoderState again(*fresh, encoderOutput.clone());
  EXPECT_EQ(logitsOf(*again.step(*fresh, 7, 0)), after);
}

// Windows decoded at once on one decoder (as batch transcription does) answer what they answer
// one at a time, though each replaces the cross-attention keys the other left.
TEST(WhisperDecoder, ConcurrentWindowsAnswerAsSerialOnes) {
  TemporaryModelFolder folder;
  const auto variant = folder.path() / "variant";
  convertCheckpoint(smallCheckpoint(folder), variant);
  // Two compute threads on one loaded decoder, shared by both windows.
  const auto decoder = Model::load(variant / "TextDecoder.mlmodelc", {.computeThreads = 2});
  const auto window = [](double frequency) {
    MultiArray output({1, 16, 1, 1500}, DataType::float16);
    for (std::int64_t i = 0; i < output.count(); ++i) {
      output.setDoubleValue(i, std::sin(frequency * static_cast<double>(i)));
    }
    return output;
  };
  const auto decode = [&](const MultiArray& encoderOutput) {
    DecoderState state(*decoder, encoderOutput);
    std::vector<std::vector<float>> logits;
    for (std::int64_t p = 0; p < 6; ++p) {
      std::optional<FeatureValue> holder;
      // Token ids p * 13 % 100 (0, 13, 26, 39, 52, 65) stay inside the 100-token vocabulary.
      const auto output = state.step(*decoder, static_cast<std::int32_t>(p * 13 % 100), p);
      logits.push_back(valuesOf(outputArray(*output, "logits", holder)));
    }
    return logits;
  };
  const MultiArray first = window(0.01), second = window(0.03);
  // Serial baselines are taken before any concurrent run.
  const auto expectedFirst = decode(first);
  const auto expectedSecond = decode(second);
  // Three rounds, each compared exactly, give interleavings more than one chance to show a
  // difference.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<float>> gotFirst, gotSecond;
    std::thread other([&] { gotSecond = decode(second); });
    gotFirst = decode(first);
    other.join();
    EXPECT_EQ(gotFirst, expectedFirst);
    EXPECT_EQ(gotSecond, expectedSecond);
  }
}
