#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/ml/Half.h"

namespace platform::ml::whisper {

// Float32 building blocks of the transformer, over row-major buffers. Weights stay in the
// precision their file stores (float16 or float32) and are widened inside the kernels. Matrix
// products of many rows go through BLAS; the work is split over a model's worker pool.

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
  // Workers not waiting to be woken: running, or ready to run, on the way to their wait.
  int awakeWorkers() const { return awake_.load(std::memory_order_relaxed); }

  // Calls `body(begin, end)` over [0, count) in contiguous pieces of at least `grain` items,
  // at most one piece per thread, and returns when all are done. Calls from several threads
  // take turns.
  void parallelFor(std::size_t count, std::size_t grain,
                   const std::function<void(std::size_t, std::size_t)>& body);

  // Runs phases one after another, phase p made of `pieces[p]` independent pieces, and returns
  // when all are done: one hand-off for the whole sequence. Every thread, the caller included,
  // takes the next piece as it comes and waits only for the phase before that piece to finish,
  // so a thread the system holds back delays no more than a piece it has taken.
  // `body(thread, phase, piece)`; `thread` is below threads(). Takes turns with parallelFor.
  // Only `sharing` threads take pieces, the caller included (0: all of them); the other
  // workers are not woken. With 1 the caller runs every piece itself.
  void runPhases(std::span<const std::size_t> pieces,
                 const std::function<void(int, std::size_t, std::size_t)>& body, int sharing = 0);

 private:
  void work(int index);
  void wakeWorkers(int count);
  void runPieces();
  void runPhasePieces(int thread);
  bool heldUpHere(std::size_t phase) const;

  std::mutex turn_;  // one loop at a time
  std::mutex mutex_;
  // One per worker, so a loop that some workers sit out does not wake them.
  std::vector<std::unique_ptr<std::condition_variable>> wakes_;
  std::condition_variable done_;
  int invited_ = 0;  // workers below this index join the current loop; guarded by mutex_
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;  // guarded by mutex_
  // The phases being run; workers join them only while phasesOpen_.
  const std::function<void(int, std::size_t, std::size_t)>* phaseBody_ = nullptr;
  std::vector<std::size_t> phaseEnds_;  // one past each phase's last piece, in sequence
  bool phasesOpen_ = false;             // guarded by mutex_
  int phaseWorkers_ = 0;                // workers inside the phases; guarded by mutex_
  std::atomic<std::uint32_t> piecesDone_{0};
  // By thread, each on its own cache line: the phase of the piece it took last, until it has run
  // it, and the processor it took it on; a thread waiting for that phase on the same processor
  // steps aside at once.
  static constexpr std::size_t kNoPhase = SIZE_MAX;
  struct alignas(64) Claim {
    std::atomic<std::size_t> phase{kNoPhase};
    std::atomic<int> processor{-1};
  };
  std::unique_ptr<Claim[]> claims_;
  std::atomic<int> awake_;
  std::size_t count_ = 0;
  std::size_t step_ = 0;
  std::size_t pieces_ = 0;
  std::atomic<std::size_t> next_{0};
  int busy_ = 0;                  // workers still in the current loop; guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::vector<std::thread> workers_;
};

// The piece [begin, end) of [0, count) that `thread` of `threads` takes, piece boundaries on
// multiples of `align`.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Range share(std::size_t count, int thread, int threads, std::size_t align = 1);

// The thread count a configuration asks for: `requested` when positive, else every hardware
// thread.
int effectiveThreads(int requested);

// Makes BLAS compute on the calling thread only; done once per process.
void useSingleThreadedBlas();

// A [rows, cols] row-major matrix in the precision its file stores.
struct Weights {
  int rows = 0;
  int cols = 0;
  std::vector<float> single;  // float32 storage, or empty
  std::vector<Half> half;     // float16 storage, or empty

  bool isHalf() const { return !half.empty(); }
  std::size_t bytes() const { return single.size() * sizeof(float) + half.size() * sizeof(Half); }
  // Rows [begin, end) as float32 into `out` (row-major).
  void widenRows(std::size_t begin, std::size_t end, float* out) const;
};

// A linear layer: weight [out, in] row-major (as checkpoints store it), optional bias [out].
struct Linear {
  Weights weight;
  std::vector<float> bias;
  int in = 0;
  int out = 0;
};

struct LayerNorm {
  std::vector<float> gamma;
  std::vector<float> beta;
};

// The element-wise and matrix-vector kernels, one table per instruction set: AVX2 with FMA and
// F16C where the processor has them, portable code otherwise.
struct Kernels {
  // y[r] = Σ_c w[r·stride + c] · x[c] for r < rows, c < cols.
  void (*matVec)(const float* w, std::size_t rows, std::size_t cols, std::size_t stride,
                 const float* x, float* y);
  void (*matVecHalf)(const Half* w, std::size_t rows, std::size_t cols, std::size_t stride,
                     const float* x, float* y);
  // y[c] = Σ_r x[r] · w[r·stride + c] for c < cols, r < rows (y is overwritten).
  void (*matVecTransposed)(const float* w, std::size_t rows, std::size_t cols, std::size_t stride,
                           const float* x, float* y);
  void (*matVecTransposedHalf)(const Half* w, std::size_t rows, std::size_t cols,
                               std::size_t stride, const float* x, float* y);
  void (*widen)(const Half* in, float* out, std::size_t count);
  // Softmax of one row in place, in float32 with the maximum subtracted first; −∞ gives 0.
  void (*softmax)(float* row, std::size_t count);
  // Exact GELU, x · Φ(x), in place (to about 1e-7 of the largest magnitude).
  void (*gelu)(float* x, std::size_t count);
  // One row normalised (epsilon 1e-5), scaled and shifted.
  void (*layerNorm)(const float* in, const float* gamma, const float* beta, std::size_t width,
                    float* out);
  // out += add.
  void (*add)(float* out, const float* add, std::size_t count);
};

// The fastest table this processor runs, and the portable one.
const Kernels& kernels();
const Kernels& portableKernels();

// y[r] = weight row r · x + bias[r] for rows [begin, end), on the calling thread.
void linearRows(const Linear& layer, const float* x, std::size_t begin, std::size_t end, float* y);

enum class Activation { none, gelu };

// Tiles of a product of many rows per pool thread.
inline constexpr std::size_t kTilesPerThread = 3;

// y[rows, out] = x[rows, in] · weightᵀ + bias, then `activation`, split over the pool in tiles.
// Float16 weights are widened into `scratch` first (grown as needed, kept by the caller).
void linear(const Linear& layer, const float* x, std::size_t rows, float* y, WorkerPool& pool,
            std::vector<float>& scratch, Activation activation = Activation::none);

// Layers of one input stacked into one, their outputs one after another (the query, key and
// value projections as one product). Float16 when every part is.
Linear stacked(const std::vector<Linear>& parts);

// Each row of x[rows, width] normalised, scaled and shifted, into y.
void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               WorkerPool& pool);

// out += add, element-wise.
void addInPlace(float* out, const float* add, std::size_t count);

// The fixed sinusoidal position table [length, width]: sines of the first half of the channels,
// cosines of the second, timescales from 1 to 10000.
std::vector<float> sinusoids(std::size_t length, std::size_t width);

}  // namespace platform::ml::whisper
