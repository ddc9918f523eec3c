// The per-token work of the decoder's tensors: making the logits-sized arrays, banning token
// ranges and lists, and the half conversions underneath.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace {

constexpr std::int64_t kVocabulary = 51865;

// Each iteration allocates a fresh 1×1×kVocabulary float16 array filled with zero, so allocation
// and initial fill are timed together.
void CreateHalfLogitsWithInitialValue(benchmark::State& state) {
  for (auto _ : state) {
    auto array = deriviz::makeMultiArray({1, 1, kVocabulary}, platform::ml::DataType::float16,
                                         platform::ml::Half(0.0f));
    // Passing the data pointer to DoNotOptimize keeps the compiler from dropping the unused array.
    benchmark::DoNotOptimize(array.storage<platform::ml::Half>().data());
  }
}
BENCHMARK(CreateHalfLogitsWithInitialValue);

// 3072 × 224 half values, 688128 in all, per allocation.
void CreatePaddedKeyCache(benchmark::State& state) {
  for (auto _ : state) {
    auto array = deriviz::makeMultiArray({1, 3072, 1, 224}, platform::ml::DataType::float16,
                                         platform::ml::Half(0.0f));
    benchmark::DoNotOptimize(array.storage<platform::ml::Half>().data());
  }
}
BENCHMARK(CreatePaddedKeyCache);

void FillLastDimensionOfLogits(benchmark::State& state) {
  // Made once outside the loop, so only the fill is timed.
  auto logits = deriviz::makeMultiArray({1, 1, kVocabulary}, platform::ml::DataType::float16);
  const auto value = platform::ml::Half::negativeInfinity();
  for (auto _ : state) {
    // Sets the last-dimension span from 50257 to kVocabulary to negative infinity on every
    // iteration.
    deriviz::fillLastDimension(logits, {50257, kVocabulary}, value);
    // Makes the writes count as observable, so the repeated fill is not removed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FillLastDimensionOfLogits);

void FillIndexListsOfLogits(benchmark::State& state) {
  auto logits = deriviz::makeMultiArray({1, 1, kVocabulary}, platform::ml::DataType::float16);
  std::vector<std::vector<std::int64_t>> indexes;
  // Indexes 0, 500, …, 49500: 100 positions, all below kVocabulary.
  for (std::int64_t token = 0; token < 100; ++token) indexes.push_back({0, 0, token * 500});
  const auto value = platform::ml::Half::negativeInfinity();
  for (auto _ : state) {
    deriviz::fill(logits, indexes, value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FillIndexListsOfLogits);

void HalfConversions(benchmark::State& state) {
  float value = 0.001f;
  for (auto _ : state) {
    const platform::ml::Half half(value);
    // Feeding the round-tripped value back makes each conversion depend on the previous one, so
    // the loop cannot be hoisted or folded.
    value = half.toFloat() + 0.37f;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(HalfConversions);

}  // namespace
