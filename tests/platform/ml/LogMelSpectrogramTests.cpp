/*
 * Checks the log-mel spectrogram model kind against a reference computed here from first
 * principles, and the scripted encoder kind against hand-worked numbers. Each test writes a
 * manifest into a TemporaryModelFolder and loads it with Model::load. predict then feeds a float32
 * "audio" array through the model and reads "melspectrogram_features" back, laid out as {1, mels,
 * 1, frames}. The audio comes from speechLike, which gives the same samples for the same seed.
 * Further cases check that a float16 model answers the float32 values rounded, and that manifests
 * whose shapes or parameters do not fit are refused as invalidManifest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/ml/LogMelSpectrogramModel.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/ScriptedEncoderModel.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::LogMelSpectrogramModel;
using platform::ml::Model;
using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::testing::TemporaryModelFolder;

namespace {

// The log-mel spectrogram of selected frames, from first principles: the padded frame written
// out sample by sample, a direct DFT in double precision, and triangular mel filters on the
// Slaney scale with unit area. The floor at max − 8 needs the loudest frame, so `loudFrames`
// must hold every frame that is not silent.
struct Reference {
  // A 400-sample window advanced 160 samples per frame. 201 = 400 / 2 + 1 bins of the one-sided
  // DFT, each 16000 / 400 = 40 Hz apart, which is why logMel gives bin k the frequency k * 40.
  static constexpr int kN = 400, kHop = 160, kBins = 201;

  // Linear below 1000 Hz at 200/3 Hz per mel, so mel(1000) = 15; above that, each factor of 6.4 in
  // frequency adds 27 mels. hz is its inverse and switches at 15 mels.
  static double mel(double hz) {
    return hz < 1000 ? hz * 3.0 / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
  }
  static double hz(double mel) {
    return mel < 15 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
  }

  // sample i of the reflect-padded signal, i from −200 on
  static double padded(const std::vector<float>& x, long i) {
    // The reflection leaves the edge sample out: i = −3 reads x[3], and with n = 16000, i = 16002
    // reads x[15996]. Only one reflection is made, which holds while frames reach at most 200
    // samples past either end.
    const long n = static_cast<long>(x.size());
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return x[static_cast<std::size_t>(i)];
  }

  // log10 of the mel energies of frame t (before the floor and the scaling)
  static std::vector<double> logMel(const std::vector<float>& x, long t, int mels) {
    // Frame t is centred on sample t * 160. n runs over the 400 samples from t * 160 − 200, each
    // weighted by a periodic Hann window, and each bin's power is re² + im² summed in double
    // precision.
    std::vector<double> power(kBins);
    for (int k = 0; k < kBins; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < kN; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kN);
        const double s = w * padded(x, t * kHop + n - kN / 2);
        const double angle = 2 * std::numbers::pi * k * n / kN;
        re += s * std::cos(angle);
        im -= s * std::sin(angle);
      }
      power[k] = re * re + im * im;
    }
    std::vector<double> out(static_cast<std::size_t>(mels));
    // The mels + 2 filter edges are spaced evenly in mel from 0 to mel(8000). Filter m rises from
    // edge m to edge m + 1 and falls back to zero at edge m + 2.
    const double top = mel(8000);
    for (int m = 0; m < mels; ++m) {
      const double lo = hz(top * m / (mels + 1)), mid = hz(top * (m + 1) / (mels + 1)),
                   hi = hz(top * (m + 2) / (mels + 1));
      double sum = 0;
      for (int k = 0; k < kBins; ++k) {
        const double f = k * 40.0;
        // The triangle's weight is clamped at 0 outside [lo, hi], and the factor 2 / (hi − lo) on
        // the next line scales each filter to unit area.
        const double weight = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
        sum += weight * 2.0 / (hi - lo) * power[k];
      }
      // Energies below 1e-10 are clamped, so a silent frame gives exactly −10 in every bin, the
      // value the silent-frame checks use.
      out[static_cast<std::size_t>(m)] = std::log10(std::max(sum, 1e-10));
    }
    return out;
  }
};

// Samples [from, to) hold a 0.4-amplitude 220 Hz tone, a 0.2-amplitude tone whose frequency rises
// with time, and noise from a linear congruential generator driven by seed; all other samples stay
// 0. The time base takes 16000 samples per second.
std::vector<float> speechLike(std::size_t count, std::size_t from, std::size_t to,
                              std::uint32_t seed) {
  std::vector<float> x(count, 0.0f);
  for (std::size_t i = from; i < to; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // seed >> 8 keeps the top 24 bits, so the quotient lies in [0, 1) and the noise in [−0.025,
    // 0.025).
    const double noise = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 0.05;
    const double t = static_cast<double>(i) / 16000;
    x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * (500 + 3000 * t) * t) + noise);
  }
  return x;
}

std::shared_ptr<const Model> loadMelModel(const TemporaryModelFolder& folder, std::int64_t samples,
                                          std::int64_t mels, DataType type) {
  return Model::load(
      folder.writeModel("MelSpectrogram", LogMelSpectrogramModel::manifest(samples, mels, type)));
}

// Copies the samples into a one-dimensional float32 array named "audio" and returns the model's
// "melspectrogram_features" output by value.
MultiArray predict(const Model& model, const std::vector<float>& audio) {
  MultiArray input({static_cast<std::int64_t>(audio.size())}, DataType::float32);
  std::copy(audio.begin(), audio.end(), input.storage<float>().begin());
  DictionaryFeatureProvider features;
  features.set("audio", FeatureValue(input));
  const auto output = model.prediction(features);
  return *output->featureValue("melspectrogram_features")->multiArrayValue();
}

}  // namespace

TEST(LogMelSpectrogram, MatchesADirectDFTReference) {
  struct Case {
    const char* name;
    std::size_t samples;
    int mels;
    std::size_t loudFrom, loudTo;    // the only samples that are not silent
    std::vector<long> loudFrames;    // every frame those samples reach
    std::vector<long> silentFrames;  // a few frames of pure silence
  };
  // A 30 s window has 480000 / 160 = 3000 frames. Frames 0–52 and 2947–2999 cover the loud first
  // and last 8000 samples and their neighbours, so the loudest frame is among them.
  std::vector<long> all1s(100), start30s;
  for (long t = 0; t < 100; ++t) all1s[static_cast<std::size_t>(t)] = t;
  for (long t = 0; t <= 52; ++t) start30s.push_back(t);
  for (long t = 2947; t < 3000; ++t) start30s.push_back(t);
  const std::vector<Case> cases = {
      // Loud throughout: both reflected edges carry signal.
      {"one second, 80 bins", 16000, 80, 0, 16000, all1s, {}},
      // Speech at both ends of a 30 s window, silence between: the floor at max − 8 shows.
      {"thirty seconds, 128 bins", 480000, 128, 0, 8000, start30s, {60, 1500, 2900}},
  };
  TemporaryModelFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = speechLike(c.samples, c.loudFrom, c.loudTo, 7);
    // Only the 30 s case gets a second loud stretch in its last 8000 samples, with its own seed,
    // so the reflection at the end also sees signal.
    if (c.samples == 480000) {
      const auto tail = speechLike(8000, 0, 8000, 11);
      std::copy(tail.begin(), tail.end(), audio.end() - 8000);
    }
    const auto model =
        loadMelModel(folder, static_cast<std::int64_t>(c.samples), c.mels, DataType::float32);
    const MultiArray features = predict(*model, audio);
    // One frame per hop: 16000 samples give 100 frames, matching the reflect-padded framing in
    // Reference.
    const auto frames = static_cast<long>(c.samples / 160);
    ASSERT_EQ(features.shape(), (MultiArray::Shape{1, c.mels, 1, frames}));

    std::vector<std::vector<double>> expected;
    // The floor sits 8 below the loudest log10 energy over all loud frames, so every loud frame is
    // computed before any is compared.
    double highest = -1e9;
    for (long t : c.loudFrames) {
      expected.push_back(Reference::logMel(audio, t, c.mels));
      for (double v : expected.back()) highest = std::max(highest, v);
    }
    // Maps a log10 energy to the model's scale: floor it at highest − 8, then take (v + 4) / 4.
    // For example, with highest = 1 the value −10 floors at −7 and gives −0.75.
    auto scaled = [&](double v) { return (std::max(v, highest - 8) + 4) / 4; };
    const auto values = features.storage<float>();
    for (std::size_t i = 0; i < c.loudFrames.size(); ++i) {
      const long t = c.loudFrames[i];
      for (int m = 0; m < c.mels; ++m) {
        // Bin m of frame t sits at m * frames + t in the {1, mels, 1, frames} layout. With 80 bins
        // and 100 frames, bin 2 of frame 5 is element 205.
        ASSERT_NEAR(values[static_cast<std::size_t>(m * frames + t)],
                    scaled(expected[i][static_cast<std::size_t>(m)]), 1e-4)
            << "frame " << t << " bin " << m;
      }
    }
    // Silent frames hold −10 before the floor, so each of their bins must equal the scaled floor.
    for (long t : c.silentFrames) {
      for (int m = 0; m < c.mels; ++m) {
        ASSERT_NEAR(values[static_cast<std::size_t>(m * frames + t)], scaled(-10), 1e-4)
            << "frame " << t << " bin " << m;
      }
    }
  }
}

TEST(LogMelSpectrogram, HalfPrecisionModelsAnswerTheSameValuesRounded) {
  TemporaryModelFolder folder;
  const auto audio = speechLike(16000, 0, 16000, 3);
  const auto single = predict(*loadMelModel(folder, 16000, 80, DataType::float32), audio);
  // Both models are written under the name MelSpectrogram, so the float16 one gets its own folder.
  TemporaryModelFolder other;
  const auto half = predict(*loadMelModel(other, 16000, 80, DataType::float16), audio);
  ASSERT_EQ(half.dataType(), DataType::float16);
  // Every 97th element is sampled, and 2e-3 bounds the gap between the float16 answer and the
  // float32 one.
  for (std::int64_t i = 0; i < single.count(); i += 97) {
    EXPECT_NEAR(half.doubleValue(i), single.doubleValue(i), 2e-3) << i;
  }
}

TEST(LogMelSpectrogram, ManifestsThatDoNotDescribeALogMelModelAreRefused) {
  using platform::ml::testing::arrayFeature;
  using platform::ml::testing::manifest;
  struct Case {
    const char* name;
    nlohmann::json manifest;
  };
  // Builds a logMelSpectrogram manifest from the given feature arrays. The good pair is 16000
  // float32 samples in and {1, 80, 1, 100} out, and each case below breaks one part of it.
  auto kind = [](nlohmann::json inputs, nlohmann::json outputs) {
    return manifest("logMelSpectrogram", std::move(inputs), std::move(outputs));
  };
  const auto goodOut =
      nlohmann::json::array({arrayFeature("melspectrogram_features", "float32", {1, 80, 1, 100})});
  const auto goodIn = nlohmann::json::array({arrayFeature("audio", "float32", {16000})});
  auto withParameters = kind(goodIn, goodOut);
  withParameters["logMelSpectrogram"] = {{"hop", 320}};
  // 16001 is not a multiple of the 160-sample hop, and 160 samples cannot supply the 200-sample
  // reflection at either side of a frame. 101 frames do not match 16000 / 160 = 100, and a hop of
  // 320 is a parameter this kind does not take.
  const std::vector<Case> cases = {
      {"no audio input", kind(nlohmann::json::array(), goodOut)},
      {"audio not a multiple of the hop",
       kind(nlohmann::json::array({arrayFeature("audio", "float32", {16001})}), goodOut)},
      {"a window shorter than the reflection",
       kind(nlohmann::json::array({arrayFeature("audio", "float32", {160})}),
            nlohmann::json::array(
                {arrayFeature("melspectrogram_features", "float32", {1, 80, 1, 1})}))},
      {"integer audio",
       kind(nlohmann::json::array({arrayFeature("audio", "int32", {16000})}), goodOut)},
      {"frames that do not match the window",
       kind(goodIn, nlohmann::json::array(
                        {arrayFeature("melspectrogram_features", "float32", {1, 80, 1, 101})}))},
      {"three dimensions", kind(goodIn, nlohmann::json::array({arrayFeature(
                                            "melspectrogram_features", "float32", {80, 1, 100})}))},
      {"parameters it does not take", withParameters},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder because every manifest is written under the same model name.
    TemporaryModelFolder folder;
    try {
      Model::load(folder.writeModel("MelSpectrogram", c.manifest));
      ADD_FAILURE() << c.name << " loaded";
    } catch (const ModelError& error) {
      EXPECT_EQ(error.code(), ModelError::Code::invalidManifest) << c.name;
    }
  }
}

TEST(ScriptedEncoder, EmbeddingsFollowTheFramesTheyCameFrom) {
  using platform::ml::testing::arrayFeature;
  TemporaryModelFolder folder;
  auto manifest = platform::ml::testing::manifest(
      "scriptedEncoder",
      nlohmann::json::array({arrayFeature("melspectrogram_features", "float32", {1, 2, 1, 4})}),
      nlohmann::json::array({arrayFeature("encoder_output_embeds", "float16", {1, 3, 1, 2})}));
  // channelStep 0.5 adds 0.5 × c to output channel c, which gives the 2.5 / 8.5 and 3 / 9 expected
  // below.
  manifest["scriptedEncoder"] = {{"channelStep", 0.5}};
  const auto model = Model::load(folder.writeModel("AudioEncoder", manifest));
  // Each pair of frames is averaged over both bins: frames 0–1 give (1 + 3 + 1 + 3) / 4 = 2 and
  // frames 2–3 give (5 + 7 + 9 + 11) / 4 = 8.
  MultiArray mel({1, 2, 1, 4}, DataType::float32);
  const std::vector<float> values = {1, 3, 5, 7,    // bin 0, frames 0…3
                                     1, 3, 9, 11};  // bin 1
  std::copy(values.begin(), values.end(), mel.storage<float>().begin());
  DictionaryFeatureProvider input;
  input.set("melspectrogram_features", FeatureValue(mel));
  const auto embeds =
      *model->prediction(input)->featureValue("encoder_output_embeds")->multiArrayValue();
  // Frames 0–1 average 2, frames 2–3 average 8; each channel adds 0.5.
  EXPECT_EQ(embeds.doubleValues(), (std::vector<double>{2, 8, 2.5, 8.5, 3, 9}));

  // The same manifest with 3 output frames instead of 2 must be refused at load, before any
  // prediction.
  TemporaryModelFolder bad;
  EXPECT_THROW(Model::load(bad.writeModel(
                   "AudioEncoder", platform::ml::testing::manifest(
                                       "scriptedEncoder",
                                       nlohmann::json::array({arrayFeature(
                                           "melspectrogram_features", "float32", {1, 2, 1, 4})}),
                                       nlohmann::json::array({arrayFeature(
                                           "encoder_output_embeds", "float16", {1, 3, 1, 3})})))),
               ModelError);
}
