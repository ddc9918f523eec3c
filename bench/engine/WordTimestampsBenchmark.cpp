// Word-timestamp alignment for one 30 s window: 448 tokens against 1500 encoder frames, the
// warping, the words and their hand-out to the segments.

#include <benchmark/benchmark.h>

#include <random>

#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace {

using platform::ml::DataType;
using platform::ml::Half;

constexpr std::int64_t kTokens = 448;
constexpr std::int64_t kFrames = 1500;

void WordTimestampAlignment(benchmark::State& state) {
  const auto tokenizer = dazivizi::testing::whisperSizedTokenizer();
  // Attention that walks down the window with noise around it, as a decoder's heads give.
  auto weights =
      deriviz::makeMultiArray(deriviz::Shape{kTokens, kFrames}, DataType::float16, Half(0.0f));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.1f);
  for (std::int64_t i = 0; i < kTokens; ++i) {
    const std::int64_t centre = i * kFrames / kTokens;
    for (std::int64_t j = 0; j < kFrames; ++j) {
      const float peak = std::abs(j - centre) < 3 ? 1.0f : 0.0f;
      weights.setValue<Half>({i, j}, Half(peak + noise(random)));
    }
  }
  // Eight segments of 56 text tokens each.
  std::vector<dazivizi::TranscriptionSegment> segments;
  for (int s = 0; s < 8; ++s) {
    dazivizi::TranscriptionSegment segment{.start = s * 3.75f, .end = (s + 1) * 3.75f};
    segment.tokenLogProbs.clear();
    for (int k = 0; k < 56; ++k) {
      const std::int64_t token = 1000 + s * 56 + k;
      segment.tokens.push_back(token);
      segment.tokenLogProbs.push_back({{token, -0.1f}});
    }
    segments.push_back(segment);
  }
  const dazivizi::SegmentSeeker seeker;
  for (auto _ : state) {
    auto timed = seeker.addWordTimestamps(segments, weights, *tokenizer, 0, 480000);
    benchmark::DoNotOptimize(timed);
  }
}
BENCHMARK(WordTimestampAlignment)->Unit(benchmark::kMillisecond);

}  // namespace
