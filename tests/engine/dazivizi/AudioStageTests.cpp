/*
 * Runs the FeatureExtractor and AudioEncoder stages against generated model manifests in a
 * temporary folder, using one second of 16 kHz audio. The fixture writes a mel-spectrogram model,
 * an encoder that halves the frame count, and a model named Failing with the encoder's interface.
 * It also listens for signposts for its lifetime, so each test can check the begin and end
 * intervals the stages emit. The tests cover what the stages report before and after loading, and
 * the order in which they refuse bad input, missing models and cancellation. They also check that
 * a subclass override reaches the type-erased interface; failureOf turns each error kind into a
 * string the tests can compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/dazivizi/core/AudioEncoder.h"
#include "engine/dazivizi/core/FeatureExtractor.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Task.h"
#include "platform/ml/LogMelSpectrogramModel.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

namespace dazivizi {
namespace {

using platform::ml::MultiArray;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;

constexpr std::int64_t kWindow = 16000;  // one second keeps the tests quick
// One mel frame per 160 samples: 16000 / 160 = 100 frames, and the encoder's output has 50.
constexpr std::int64_t kFrames = kWindow / 160;

class AudioStageTest : public ::testing::Test {
 protected:
  AudioStageTest() {
    // 80 mel bins over a kWindow-sample input, stored as float16.
    folder.writeModel("MelSpectrogram", platform::ml::LogMelSpectrogramModel::manifest(
                                            kWindow, 80, platform::ml::DataType::float16));
    // The encoder takes [1, 80, 1, 100] mel features and answers with [1, 8, 1, 50] embeddings.
    auto encoder =
        manifest("scriptedEncoder",
                 nlohmann::json::array(
                     {arrayFeature("melspectrogram_features", "float16", {1, 80, 1, kFrames})}),
                 nlohmann::json::array(
                     {arrayFeature("encoder_output_embeds", "float16", {1, 8, 1, kFrames / 2})}));
    folder.writeModel("AudioEncoder", encoder);
    // Same interface as the encoder; the tests expect its prediction to fail.
    folder.writeModel(
        "Failing", manifest("failing",
                            nlohmann::json::array({arrayFeature("melspectrogram_features",
                                                                "float16", {1, 80, 1, kFrames})}),
                            nlohmann::json::array({arrayFeature("encoder_output_embeds", "float16",
                                                                {1, 8, 1, kFrames / 2})})));
    // Registered here and removed in the destructor, so the listener records only this test's
    // intervals.
    platform::addSignpostListener(signposts);
  }
  ~AudioStageTest() override { platform::removeSignpostListener(signposts); }

  // Signpost events in the order recorded, written as "begin Name" or "end Name".
  std::vector<std::string> intervals() const {
    std::vector<std::string> names;
    for (const auto& event : signposts->events()) {
      names.push_back((event.kind == platform::SignpostEvent::Kind::begin ? "begin " : "end ") +
                      event.name);
    }
    return names;
  }

  // Maps a VuvezurOrovo to its case name and message, a cancellation to "cancelled", and a model
  // error to "model: " plus its text. "no error" means nothing was thrown; any other exception
  // escapes into the test.
  static std::string failureOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const VuvezurOrovo& error) {
      return std::string(VuvezurOrovo::caseName(error.errorCase())) + ": " + error.message();
    } catch (const platform::CancellationError&) {
      return "cancelled";
    } catch (const platform::ml::ModelError& error) {
      return std::string("model: ") + error.what();
    }
    return "no error";
  }

  platform::ml::testing::TemporaryModelFolder folder;
  std::shared_ptr<platform::CapturingSignpostListener> signposts =
      std::make_shared<platform::CapturingSignpostListener>();
};

TEST_F(AudioStageTest, AWindowRunsThroughTheMelStageAndTheEncoder) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  // Before loading, every size is unknown. After loading, each is read from the model: 80 mels,
  // 16000 samples, 8 embedding values and 50 frames.
  EXPECT_FALSE(extractor.melCount().has_value());
  EXPECT_FALSE(extractor.windowSamples().has_value());
  EXPECT_FALSE(encoder.embedSize().has_value());
  EXPECT_FALSE(encoder.sequenceLength().has_value());
  extractor.loadModel(folder.path() / "MelSpectrogram.mlmodelc", platform::ml::ComputeUnits::all);
  encoder.loadModel(folder.path() / "AudioEncoder.mlmodelc", platform::ml::ComputeUnits::all);
  EXPECT_EQ(extractor.melCount(), 80);
  EXPECT_EQ(extractor.windowSamples(), kWindow);
  EXPECT_EQ(encoder.embedSize(), 8);
  EXPECT_EQ(encoder.sequenceLength(), kFrames / 2);

  // Half a second of tone: the encoder's embeddings are louder where the tone was.
  std::vector<float> samples(8000);
  // Half a second of a 440 Hz tone at amplitude 0.5.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  }
  // Zero-padded to the full window, so the second half is silent.
  const auto window = AudioProcessor().padOrTrim(samples, 0, kWindow);
  ASSERT_TRUE(window.has_value());
  const auto features = extractor.logMelSpectrogram(*window);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(std::any_cast<const MultiArray&>(*features).shape(),
            (MultiArray::Shape{1, 80, 1, kFrames}));
  const auto embeds = encoder.encodeFeatures(*features);
  ASSERT_TRUE(embeds.has_value());
  const auto& array = std::any_cast<const MultiArray&>(*embeds);
  ASSERT_EQ(array.shape(), (MultiArray::Shape{1, 8, 1, kFrames / 2}));
  // In the [1, 8, 1, 50] layout, flat index 5 is frame 5 of the first row, inside the tone, and
  // index 40 is frame 40, in the silence.
  EXPECT_GT(array.doubleValue(5), array.doubleValue(40));
  // Each stage emits one interval, extraction before encoding.
  EXPECT_EQ(intervals(),
            (std::vector<std::string>{"begin ExtractAudioFeatures", "end ExtractAudioFeatures",
                                      "begin EncodeAudio", "end EncodeAudio"}));
}

TEST_F(AudioStageTest, StagesRefuseInTheirOrderAndEndTheirIntervalOnFailure) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  // A raw sample vector is not a MultiArray, so it trips the type check.
  const std::any samples = std::vector<float>(kWindow, 0.0f);
  const std::any window = MultiArray({kWindow}, platform::ml::DataType::float32);
  const std::any mel = MultiArray({1, 80, 1, kFrames}, platform::ml::DataType::float16);

  // The input's type first, then the model.
  EXPECT_EQ(failureOf([&] { extractor.logMelSpectrogram(samples); }),
            "audioProcessingFailed: FeatureExtractor input must be MLMultiArray");
  EXPECT_EQ(failureOf([&] { encoder.encodeFeatures(samples); }),
            "audioProcessingFailed: AudioEncoder input must be MLMultiArray");
  // Given a MultiArray but no loaded model, each stage reports that the models are unavailable.
  EXPECT_EQ(failureOf([&] { extractor.logMelSpectrogram(window); }),
            "modelsUnavailable: Models are unavailable");
  EXPECT_EQ(failureOf([&] { encoder.encodeFeatures(mel); }),
            "modelsUnavailable: Models are unavailable");

  // Cancelled before the prediction: no interval at all.
  extractor.loadModel(folder.path() / "MelSpectrogram.mlmodelc", platform::ml::ComputeUnits::all);
  encoder.loadModel(folder.path() / "AudioEncoder.mlmodelc", platform::ml::ComputeUnits::all);
  std::stop_source stop;
  // Stop is requested before the calls, so each stage throws the cancellation.
  stop.request_stop();
  EXPECT_EQ(failureOf([&] { extractor.logMelSpectrogram(window, stop.get_token()); }), "cancelled");
  EXPECT_EQ(failureOf([&] { encoder.encodeFeatures(mel, stop.get_token()); }), "cancelled");
  // Cancellation is checked before either interval begins.
  EXPECT_TRUE(intervals().empty());

  // A prediction's own failure passes through unchanged, and the interval still ends.
  encoder.loadModel(folder.path() / "Failing.mlmodelc", platform::ml::ComputeUnits::all);
  // The model's own error is not wrapped into a VuvezurOrovo, and EncodeAudio still records its
  // end.
  EXPECT_EQ(failureOf([&] { encoder.encodeFeatures(mel); }), "model: The model failed to predict");
  EXPECT_EQ(intervals(), (std::vector<std::string>{"begin EncodeAudio", "end EncodeAudio"}));
  // Unloading clears the sizes that were read from the model.
  encoder.unloadModel();
  EXPECT_FALSE(encoder.embedSize().has_value());
}

// An encoder whose multi-array step answers nothing makes the interface answer nothing.
TEST_F(AudioStageTest, AnEncoderOverrideThatAnswersNothingReachesTheInterface) {
  // Only the MultiArray overload is replaced; the using declaration keeps the std::any overload
  // visible on Silent.
  struct Silent final : AudioEncoder {
    using AudioEncoder::encodeFeatures;
    std::optional<MultiArray> encodeFeatures(const MultiArray&, std::stop_token) override {
      return std::nullopt;
    }
  } encoder;
  const std::any mel = MultiArray({1, 80, 1, kFrames}, platform::ml::DataType::float16);
  // A call through the AudioEncoding interface with std::any still reaches the override. Its empty
  // answer comes back as no value rather than as an error.
  AudioEncoding& stage = encoder;
  EXPECT_FALSE(stage.encodeFeatures(mel).has_value());
}

}  // namespace
}  // namespace dazivizi
