#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace platform::ml::whisper {

// Float32 building blocks of the transformer, over row-major buffers. Matrix products go
// through BLAS; the work is split over a model's worker pool when large.

// Workers that split one loop at a time among themselves and the calling thread. A model owns
// one, sized by its configuration; BLAS itself runs single-threaded inside each piece, so no
// BLAS threads spin while element-wise passes run, and models of different thread counts do not
// fight over the library's one process-wide setting.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls `body(begin, end)` over [0, count) in contiguous pieces of at least `grain` items,
  // at most one piece per thread, and returns when all are done. Calls from several threads
  // take turns.
  void parallelFor(std::size_t count, std::size_t grain,
                   const std::function<void(std::size_t, std::size_t)>& body);

 private:
  void work();
  void runPieces();

  std::mutex turn_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;  // guarded by mutex_
  std::size_t count_ = 0;
  std::size_t step_ = 0;
  std::size_t pieces_ = 0;
  std::atomic<std::size_t> next_{0};
  int busy_ = 0;                  // workers still in the current loop; guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::vector<std::thread> workers_;
};

// The thread count a configuration asks for: `requested` when positive, else every hardware
// thread.
int effectiveThreads(int requested);

// Makes BLAS compute on the calling thread only; done once per process.
void useSingleThreadedBlas();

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
void linear(const Linear& layer, const float* x, std::size_t rows, float* y, WorkerPool& pool);

// Each row of x[rows, width] normalised (epsilon 1e-5), scaled and shifted, into y.
void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               WorkerPool& pool);

// Exact GELU, x · Φ(x), in place.
void gelu(float* x, std::size_t count, WorkerPool& pool);

// Softmax of one row in place, computed in float32 with the maximum subtracted first.
void softmax(float* row, std::size_t count);

// out += add, element-wise.
void addInPlace(float* out, const float* add, std::size_t count);

// The fixed sinusoidal position table [length, width]: sines of the first half of the channels,
// cosines of the second, timescales from 1 to 10000.
std::vector<float> sinusoids(std::size_t length, std::size_t width);

}  // namespace platform::ml::whisper
