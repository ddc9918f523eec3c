// Reading a weights file's header through the strict reader, with nlohmann's plain parse of the
// same bytes as the reference of the same run. Both report their rate in bytes per second; the
// strict reader should keep within a small factor of the reference at every size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/StrictJson.h"

namespace {

// A header of `tensors` entries (80 000 make about 7 MB).
std::string tensorHeader(std::int64_t tensors) {
  std::string text = R"({"__metadata__": {"format": "pt"})";
  for (std::int64_t i = 0; i < tensors; ++i) {
    text += fmt::format(R"(, "model.decoder.layers.{}.self_attn.k_proj.weight": {{"dtype": "F16", )"
                        R"("shape": [{}, 384], "data_offsets": [{}, {}]}})",
                        i, i % 7 + 1, i * 768, i * 768 + 768);
  }
  return text + "}";
}

void StrictReader(benchmark::State& state) {
  const std::string header = tensorHeader(state.range(0));
  for (auto _ : state) {
    auto document = platform::json::parse(header);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(header.size()));
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(StrictReader)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

void PlainParseReference(benchmark::State& state) {
  const std::string header = tensorHeader(state.range(0));
  for (auto _ : state) {
    auto document = nlohmann::json::parse(header);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(header.size()));
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(PlainParseReference)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
