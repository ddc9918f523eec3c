// The whole road of one dictation inside the engine: a 30-second WAV file read and converted,
// one window fitted, the log-mel model, the encoder, the decode with its fallback ladder and the
// segments, through the facade as the application's driver calls it. The models are the
// scripted test variant; each model call is timed on its own and taken out, so "engine_ms" is
// the engine's own share of the road (everything but the models' compute) and "models_ms" the
// models' share. Times are the calling thread's CPU time (the machine is shared).
#include <benchmark/benchmark.h>

#include <ctime>

#include "engine/dazivizi/core/AudioEncoder.h"
#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/FeatureExtractor.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

namespace {

using namespace dazivizi;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds spent inside model calls on this thread.
thread_local double modelSeconds = 0;

struct ModelTimer {
  double start = threadSeconds();
  ~ModelTimer() { modelSeconds += threadSeconds() - start; }
};

class TimedFeatureExtractor final : public FeatureExtractor {
 public:
  std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                              std::stop_token stop) override {
    ModelTimer timer;
    return FeatureExtractor::logMelSpectrogram(audio, std::move(stop));
  }
};

class TimedAudioEncoder final : public AudioEncoder {
 public:
  using AudioEncoder::encodeFeatures;
  std::optional<platform::ml::MultiArray> encodeFeatures(const platform::ml::MultiArray& features,
                                                         std::stop_token stop) override {
    ModelTimer timer;
    return AudioEncoder::encodeFeatures(features, std::move(stop));
  }
};

class TimedTextDecoder final : public TextDecoder {
 public:
  using TextDecoder::predictLogits;
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderMLMultiArrayInputType& input, std::stop_token stop) override {
    ModelTimer timer;
    return TextDecoder::predictLogits(input, std::move(stop));
  }
  std::optional<DecodingCache> prefillKVCache(const platform::ml::MultiArray& task,
                                              const platform::ml::MultiArray& language,
                                              std::stop_token stop) override {
    ModelTimer timer;
    return TextDecoder::prefillKVCache(task, language, std::move(stop));
  }
};

void WholeRoadOf30Seconds(benchmark::State& state) {
  platform::ml::testing::TemporaryModelFolder folder;
  const auto variant = testing::writeScriptedVariant(folder.path() / "variant");
  const auto wav = folder.path() / "speech.wav";
  testing::writeWav(wav, testing::toneSamples(30));

  DaziviziConfig config;
  config.modelFolder = variant.folder.string();
  config.verbose = false;
  config.featureExtractor = std::make_shared<TimedFeatureExtractor>();
  config.audioEncoder = std::make_shared<TimedAudioEncoder>();
  config.textDecoder = std::make_shared<TimedTextDecoder>();
  const auto facade = Dazivizi::create(config);
  DecodingOptions options;
  options.language = "en";

  double total = 0;
  double models = 0;
  for (auto _ : state) {
    modelSeconds = 0;
    const double start = threadSeconds();
    const auto results = facade->transcribe(wav, options);
    total += threadSeconds() - start;
    models += modelSeconds;
    if (results.size() != 1 || results.front()->text() != "hello world") {
      state.SkipWithError("the road did not say hello world");
      return;
    }
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = (total - models) / runs * 1e3;
  state.counters["models_ms"] = models / runs * 1e3;
}
BENCHMARK(WholeRoadOf30Seconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
