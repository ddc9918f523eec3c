#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace platform::ml::whisper {

// Float32 building blocks of the transformer, over row-major buffers. Matrix products go
// through BLAS; element-wise passes are split over `threads` worker threads when large.

// OpenBLAS keeps one process-wide thread count; changing it while another thread is inside a
// BLAS call is not safe. A prediction holds this lease for its whole run, and the count changes
// only while nobody holds one.
class BlasLease {
 public:
  explicit BlasLease(int threads);

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// The thread count a configuration asks for: `requested` when positive, else every hardware
// thread.
int effectiveThreads(int requested);

// Calls `body(begin, end)` over [0, count) in up to `threads` contiguous pieces, in parallel when
// the work is large enough to pay for the threads.
void parallelFor(int threads, std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body);

// A linear layer: weight [out, in] row-major (as checkpoints store it), optional bias [out].
struct Linear {
  std::vector<float> weight;
  std::vector<float> bias;
  int in = 0;
  int out = 0;
};

struct LayerNorm {
  std::vector<float> gamma;
  std::vector<float> beta;
};

// y[rows, out] = x[rows, in] · weightᵀ + bias.
void linear(const Linear& layer, const float* x, std::size_t rows, float* y);

// Each row of x[rows, width] normalised (epsilon 1e-5), scaled and shifted, into y.
void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               int threads);

// Exact GELU, x · Φ(x), in place.
void gelu(float* x, std::size_t count, int threads);

// Softmax of one row in place, computed in float32 with the maximum subtracted first.
void softmax(float* row, std::size_t count);

// out += add, element-wise.
void addInPlace(float* out, const float* add, std::size_t count);

// The fixed sinusoidal position table [length, width]: sines of the first half of the channels,
// cosines of the second, timescales from 1 to 10000.
std::vector<float> sinusoids(std::size_t length, std::size_t width);

}  // namespace platform::ml::whisper
