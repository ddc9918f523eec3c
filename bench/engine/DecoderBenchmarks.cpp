// The engine's own cost per decoded token: filters, sampling, cache and mask updates, progress
// reports and bookkeeping, around a scripted decoder of the real vocabulary (51865) and cache
// (224 positions, 512 wide) sizes. The scripted model answers once and its answer is handed back
// at every step, so nothing of the model's compute is left in the time. Times are the decoding
// thread's CPU time (the machine is shared); argument 1 adds a progress callback. Target: at most
// 20 µs per token.
#include <benchmark/benchmark.h>

#include <ctime>

#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/core/text/LogitsMath.h"
#include "engine/dazivizi/testing/ScriptedDecoderFixture.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"
#include "engine/deriviz-core/MLTensorExtensions.h"

namespace {

using namespace dazivizi;

// CPU seconds of the calling thread: the machine is shared, so wall time would count other
// programs' turns.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
using namespace dazivizi::testing;

// A decoder whose model answers once; that answer is handed back at every step.
class CannedDecoder final : public TextDecoder {
 public:
  using TextDecoder::predictLogits;
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderMLMultiArrayInputType& input, std::stop_token stop) override {
    if (!answer_) answer_ = TextDecoder::predictLogits(input, std::move(stop));
    return answer_;
  }

 private:
  std::optional<TextDecoderMLMultiArrayOutputType> answer_;
};

void EngineCostPerToken(benchmark::State& state) {
  const bool withProgress = state.range(0) != 0;
  const auto tokenizer = whisperSizedTokenizer();
  platform::ml::testing::TemporaryModelFolder folder;
  ScriptedDecoderScript script;
  script.vocabulary = 51865;
  script.embedDim = 512;
  script.cacheLength = 224;
  script.frames = 1500;
  script.encoderWidth = 8;
  script.prefillPositions = 0;
  script.rules = nlohmann::json::array({rule({}, 440, 8.0)});
  const auto scripted = makeScriptedDecoder(folder, script, tokenizer);
  auto decoder = std::make_shared<CannedDecoder>();
  decoder->setModel(scripted->model());
  decoder->setTokenizer(tokenizer);
  decoder->setIsModelMultilingual(true);
  const auto encoder = encoderOutput(script);
  DecodingOptions options;
  options.usePrefillCache = false;
  auto inputs = decoder->prepareDecoderInputs({tokenizer->specialTokens().startOfTranscriptToken});
  decoder->prefillDecoderInputs(inputs, options);
  const TranscriptionCallback callback = [](const TranscriptionProgress&) {
    return std::optional<bool>();
  };
  double tokens = 0;
  for (auto _ : state) {
    inputs->reset(0, options.sampleLength);
    GreedyTokenSampler sampler(platform::ml::Half(0.0f), tokenizer->specialTokens().endToken,
                               options);
    const double start = threadSeconds();
    const auto result =
        decoder->decodeText(encoder, *inputs, sampler, options, withProgress ? callback : nullptr);
    const double steps = result.timings->totalDecodingLoops;
    state.SetIterationTime((threadSeconds() - start) / steps);
    tokens += steps;
  }
  state.counters["tokens_per_window"] = tokens / static_cast<double>(state.iterations());
}
BENCHMARK(EngineCostPerToken)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

// The two vocabulary-wide passes every sampled token makes.
void VocabularyPasses(benchmark::State& state) {
  auto logits = deriviz::makeMultiArray({1, 1, 51865}, platform::ml::DataType::float16,
                                        platform::ml::Half(-10.0f));
  logits.setDoubleValue(440, 8.0);
  const logits::HalfView view(logits);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(logits::maxValue(view.bits()));
    } else {
      benchmark::DoNotOptimize(logits::sumExp(view.bits(), 8.0f, 1.0f));
    }
  }
}
BENCHMARK(VocabularyPasses)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The decoder reads each sampled token and its log-probability back from one-element tensors.
void ReadScalarTensors(benchmark::State& state) {
  const platform::ml::Tensor token({1}, std::vector<std::int32_t>{440});
  const platform::ml::Tensor logProb({1}, std::vector<float>{-0.25f});
  for (auto _ : state) {
    benchmark::DoNotOptimize(deriviz::asIntArray(token));
    benchmark::DoNotOptimize(deriviz::asFloatArray(logProb));
  }
}
BENCHMARK(ReadScalarTensors)->Unit(benchmark::kMicrosecond);

}  // namespace
