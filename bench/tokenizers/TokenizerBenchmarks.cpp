// Encode and decode throughput of the byte-level BPE tokenizer on 1 MB of mixed-script text;
// the bytes_per_second column is the throughput in text bytes.
#include <benchmark/benchmark.h>

#include "platform/tokenizers/BpeTokenizer.h"
#include "platform/tokenizers/testing/TokenizerFixtures.h"

namespace {

using namespace platform::tokenizers;

// Built once on first use from the fixture phrases and shared by both benchmarks, so its
// construction is never part of a timed loop.
const BpeTokenizer& tokenizer() {
  static const auto instance = [] {
    auto corpus = testing::samplePhrases();
    corpus.insert(corpus.end(), corpus.begin(), corpus.end());
    return BpeTokenizer::fromJson(testing::makeTokenizerJson(corpus, 1000, {{"<|endoftext|>"}}));
  }();
  return *instance;
}

const std::string& text() {
  // 1024 * 1024 = 1,048,576 bytes of fixture text, generated once and reused by both benchmarks.
  static const std::string instance = testing::mixedScriptText(1024 * 1024);
  return instance;
}

void BM_Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer().encode(text()));
  // Iterations times the text length, so the reported rate is in source-text bytes rather than
  // tokens.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const auto ids = tokenizer().encode(text());
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer().decode(ids));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
  // Reports how many ids the 1 MB text encodes to.
  state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace
