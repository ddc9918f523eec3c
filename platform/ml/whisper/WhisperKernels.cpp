/*
 * Runs the float32 math of a transformer layer, split over a pool of threads, in two kernel tables
 * chosen by processor features. `linear` is the main path: a single input row goes through
 * `parallelFor` and `linearRows` into the table's matrix-vector kernels; many rows go through
 * `runPhases`, with an optional phase widening float16 weights into scratch and then BLAS tiles
 * over rows and output columns. Both pool entry points hold `turn_` for the whole loop. They
 * publish their state under `mutex_`, bump `generation_` and wake only the invited workers, which
 * then claim pieces from the shared `next_` counter. `kernels()` picks its table once, at first
 * use.
 */
#include "platform/ml/whisper/WhisperKernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <sched.h>

#include <cblas.h>
#include <immintrin.h>

namespace platform::ml::whisper {

// Thread 0 is the caller, and workers are numbered from 1, so `claims_` keeps at least one slot
// for the caller even when `threads` is 1 or less. `awake_` starts at the worker count because
// each worker subtracts one before its first wait.
WorkerPool::WorkerPool(int threads)
    : claims_(std::make_unique<Claim[]>(static_cast<std::size_t>(std::max(threads, 1)))),
      awake_(std::max(threads - 1, 0)) {
  // Every condition variable exists before any worker starts, so `work(i)` never reads `wakes_`
  // while it grows.
  for (int i = 1; i < threads; ++i) wakes_.push_back(std::make_unique<std::condition_variable>());
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    // Setting the flag under the mutex means a worker between its predicate check and its wait
    // cannot miss it.
    stopping_ = true;
  }
  wakeWorkers(static_cast<int>(wakes_.size()));
  for (auto& worker : workers_) worker.join();
}

// Wakes workers 1 to `count`, which matches `invited_ = count + 1`.
void WorkerPool::wakeWorkers(int count) {
  for (int i = 0; i < count; ++i) wakes_[static_cast<std::size_t>(i)]->notify_one();
}

// The caller and the workers draw pieces from one counter, so each piece runs exactly once. For
// example, with count 9 and step 3, the pieces are [0,3), [3,6) and [6,9); any draw of 3 or more
// returns.
void WorkerPool::runPieces() {
  while (true) {
    const std::size_t piece = next_.fetch_add(1);
    if (piece >= pieces_) return;
    const std::size_t begin = piece * step_;
    (*body_)(begin, std::min(count_, begin + step_));
  }
}

// `seen` keeps a worker from joining the same generation twice after a stray wakeup. Workers at or
// above `invited_` keep sleeping through loops they were not asked to join.
void WorkerPool::work(int index) {
  std::uint64_t seen = 0;
  while (true) {
    bool phases = false;
    {
      std::unique_lock lock(mutex_);
      // Taken off before waiting and put back after, so `awakeWorkers()` counts the workers not
      // parked in a wait.
      awake_.fetch_sub(1, std::memory_order_relaxed);
      wakes_[static_cast<std::size_t>(index - 1)]->wait(
          lock, [&] { return stopping_ || (generation_ != seen && index < invited_); });
      awake_.fetch_add(1, std::memory_order_relaxed);
      if (stopping_) return;
      seen = generation_;
      // A worker joins the phases only while they are open, and counts itself in `phaseWorkers_`
      // so `runPhases` waits for it before clearing the phase state.
      if (phasesOpen_) {
        phases = true;
        ++phaseWorkers_;
      } else if (body_ == nullptr) {
        continue;  // woken for phases that are over
      }
    }
    // Phase workers report through `phaseWorkers_`, not `busy_`, because `runPhases` never sets
    // `busy_`.
    if (phases) {
      runPhasePieces(index);
      {
        const std::lock_guard lock(mutex_);
        --phaseWorkers_;
      }
      done_.notify_all();
      continue;
    }
    runPieces();
    {
      const std::lock_guard lock(mutex_);
      // `parallelFor` keeps `body_` set until this count reaches zero, so no worker reads a
      // dangling pointer.
      --busy_;
    }
    done_.notify_all();
  }
}

// pieces = min(threads, count / grain). For example, 1000 items, grain 64 and 8 threads give
// min(8, 15) = 8 pieces of 125. At most one piece exists, or there are no workers, so the body
// runs inline without locking.
void WorkerPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t pieces = std::min<std::size_t>(static_cast<std::size_t>(threads()),
                                                   count / std::max<std::size_t>(grain, 1));
  if (pieces <= 1 || workers_.empty()) {
    if (count > 0) body(0, count);
    return;
  }
  // Held until return, so a second caller cannot overwrite `body_`, `next_` or the counts while
  // this loop runs.
  const std::lock_guard turn(turn_);
  {
    const std::lock_guard lock(mutex_);
    body_ = &body;
    count_ = count;
    step_ = (count + pieces - 1) / pieces;
    // Recounted because rounding the step up can leave fewer pieces. For example, count 9 over 4
    // pieces gives step 3, so only 3 pieces.
    pieces_ = (count + step_ - 1) / step_;
    next_.store(0);
    // All workers are woken and each must report once, even if no piece is left for it, so the
    // count is workers, not pieces.
    busy_ = static_cast<int>(workers_.size());
    invited_ = threads();
    ++generation_;
  }
  wakeWorkers(static_cast<int>(workers_.size()));
  // The caller takes pieces too, then waits only for the workers.
  runPieces();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  body_ = nullptr;
}

// Scans every thread's claim; the relaxed loads make the answer a hint for when to yield, not a
// guarantee. If the processor number is unavailable (negative), it reports nothing held up.
bool WorkerPool::heldUpHere(std::size_t phase) const {
  // A thread that took a piece of `phase` on this processor and has not run it yet is not
  // running (this thread is): the system put two of the pool's threads on one processor, as it
  // may for a while after they slept, and every moment spent spinning here holds the other back.
  const int here = sched_getcpu();
  if (here < 0) return false;
  for (std::size_t t = 0; t < static_cast<std::size_t>(threads()); ++t) {
    if (claims_[t].phase.load(std::memory_order_relaxed) == phase &&
        claims_[t].processor.load(std::memory_order_relaxed) == here) {
      return true;
    }
  }
  return false;
}

// Piece numbers run on across phases, and `phaseEnds_` holds running totals. With pieces {3, 4},
// `phaseEnds_` is {3, 7}, so piece 5 is phase 1, local piece 5 − 3 = 2. `phase` only moves forward
// because each thread's draws rise.
void WorkerPool::runPhasePieces(int thread) {
  const std::size_t total = phaseEnds_.back();
  std::size_t phase = 0;
  while (true) {
    const std::size_t piece = next_.fetch_add(1);
    if (piece >= total) return;
    while (phaseEnds_[phase] <= piece) ++phase;
    // Published before waiting, so a thread stalled on this processor's piece can be spotted by
    // `heldUpHere`.
    Claim& claim = claims_[static_cast<std::size_t>(thread)];
    claim.processor.store(sched_getcpu(), std::memory_order_relaxed);
    claim.phase.store(phase, std::memory_order_relaxed);
    if (phase > 0) {
      // The phase before must be complete. Phases last microseconds: spin about as long, then
      // yield (a thread put to sleep on a busy machine comes back late, and the whole step
      // waits for it), and sleep only when the wait is long. Yield at once where a piece
      // waited for is held by a thread on this same processor.
      const auto needed = static_cast<std::uint32_t>(phaseEnds_[phase - 1]);
      const auto start = std::chrono::steady_clock::now();
      // Fifteen pause instructions for every clock check keep the spin cheap. Blocking on the
      // atomic after 2 ms returns once the count moves from `done`; the piece finishing each phase
      // notifies.
      for (int spin = 1;; ++spin) {
        const std::uint32_t done = piecesDone_.load(std::memory_order_acquire);
        if (done >= needed) break;
        if (spin % 16 != 0) {
          _mm_pause();
          continue;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::milliseconds(2)) {
          piecesDone_.wait(done, std::memory_order_acquire);
        } else if (waited > std::chrono::microseconds(50) || heldUpHere(phase - 1)) {
          std::this_thread::yield();
        }
      }
    }
    // Turns the global piece number into its index within the phase.
    const std::size_t first = phase == 0 ? 0 : phaseEnds_[phase - 1];
    (*phaseBody_)(thread, phase, piece - first);
    // The claim is cleared before the count rises, so a waiter never yields for a piece that is
    // already counted.
    claim.phase.store(kNoPhase, std::memory_order_relaxed);
    // Acquire-release publishes this piece's writes to any thread that later sees the count reach
    // its phase end.
    const std::uint32_t done = piecesDone_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Only the piece that completes a phase notifies. The last phase ends at the total, which also
    // wakes the caller waiting in `runPhases`.
    if (done == phaseEnds_[phase]) piecesDone_.notify_all();
  }
}

// `phaseEnds_` and `phaseBody_` are written before the generation bump under `mutex_`, which is
// what makes them visible to workers woken by it. If there are no pieces at all, it returns
// without waking anyone.
void WorkerPool::runPhases(std::span<const std::size_t> pieces,
                           const std::function<void(int, std::size_t, std::size_t)>& body,
                           int sharing) {
  const std::lock_guard turn(turn_);
  phaseEnds_.clear();
  std::size_t total = 0;
  for (const std::size_t count : pieces) phaseEnds_.push_back(total += count);
  if (total == 0) return;
  phaseBody_ = &body;
  next_.store(0);
  piecesDone_.store(0);
  // `sharing` counts the caller, so it asks for `sharing - 1` helpers, or every worker when 0,
  // capped at the worker count. With 7 workers and sharing 3, workers 1 and 2 are woken. Sharing 1
  // wakes none.
  const int helpers =
      std::min(sharing > 0 ? sharing - 1 : threads(), static_cast<int>(workers_.size()));
  const bool shared = helpers > 0;
  if (shared) {
    {
      const std::lock_guard lock(mutex_);
      phasesOpen_ = true;
      invited_ = helpers + 1;
      ++generation_;
    }
    wakeWorkers(helpers);
  }
  // The caller always takes part, as thread 0.
  runPhasePieces(0);
  // Every piece is taken; wait for the last ones to finish, then close the phases to workers
  // that have not woken yet and wait for those inside.
  for (std::uint32_t done = piecesDone_.load(std::memory_order_acquire); done < total;
       done = piecesDone_.load(std::memory_order_acquire)) {
    piecesDone_.wait(done, std::memory_order_acquire);
  }
  if (shared) {
    std::unique_lock lock(mutex_);
    // After closing, a late waker finds `phasesOpen_` false and `body_` null, and goes back to
    // sleep. Those already inside are waited for, so `phaseBody_` and `phaseEnds_` outlive their
    // use.
    phasesOpen_ = false;
    done_.wait(lock, [&] { return phaseWorkers_ == 0; });
  }
  phaseBody_ = nullptr;
}

// Splits `count` into whole units of `align` and deals them evenly, clipping the last range to
// `count`. With count 100, 3 threads and align 16, there are 7 units, giving [0,32), [32,64) and
// [64,100). Threads beyond the unit count get empty ranges.
Range share(std::size_t count, int thread, int threads, std::size_t align) {
  const std::size_t units = (count + align - 1) / align;
  const auto t = static_cast<std::size_t>(thread);
  const auto n = static_cast<std::size_t>(threads);
  const std::size_t begin = std::min(count, units * t / n * align);
  const std::size_t end = std::min(count, units * (t + 1) / n * align);
  return {begin, end};
}

// A positive request is capped at 256. Otherwise it uses the hardware thread count, at least 1
// since that count may be reported as 0.
int effectiveThreads(int requested) {
  if (requested > 0) return std::min(requested, 256);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void useSingleThreadedBlas() {
  // `call_once` makes the process-wide BLAS setting once, even when several models start at the
  // same time.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {

// ---- portable kernels -----------------------------------------------------------------------

template <typename T>
float widened(T value) {
  // Half values are converted; float values pass through, so one template serves both weight
  // types.
  if constexpr (std::is_same_v<T, Half>) {
    return value.toFloat();
  } else {
    return value;
  }
}

template <typename T>
void matVecPortable(const T* w, std::size_t rows, std::size_t cols, std::size_t stride,
                    const float* x, float* y) {
  // `stride` lets `w` be a block of columns inside wider rows. Each output is one dot product
  // accumulated in float.
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = w + r * stride;
    float sum = 0;
    for (std::size_t c = 0; c < cols; ++c) sum += widened(row[c]) * x[c];
    y[r] = sum;
  }
}

template <typename T>
void matVecTransposedPortable(const T* w, std::size_t rows, std::size_t cols, std::size_t stride,
                              const float* x, float* y) {
  // `y` is cleared first, then each input row adds its scaled weights. This walks `w` row by row,
  // in memory order.
  std::fill(y, y + cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = w + r * stride;
    const float scale = x[r];
    for (std::size_t c = 0; c < cols; ++c) y[c] += scale * widened(row[c]);
  }
}

void widenPortable(const Half* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i].toFloat();
}

void softmaxPortable(float* row, std::size_t count) {
  if (count == 0) return;
  // Subtracting the maximum keeps every exponent at most 0, so `exp` cannot overflow. An entry of
  // −∞ becomes 0.
  const float peak = *std::max_element(row, row + count);
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    row[i] = std::exp(row[i] - peak);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  for (std::size_t i = 0; i < count; ++i) row[i] *= inverse;
}

void geluPortable(float* x, std::size_t count) {
  constexpr float kInverseRoot2 = 0.70710678118654752440f;
  for (std::size_t i = 0; i < count; ++i) {
    // Exact GELU through the library `erf`; the AVX2 version uses it for its leftover elements.
    x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInverseRoot2));
  }
}

void layerNormPortable(const float* in, const float* gamma, const float* beta, std::size_t width,
                       float* out) {
  // Mean and variance are accumulated in double over two passes. The epsilon is added to the
  // variance before the square root.
  double sum = 0;
  for (std::size_t i = 0; i < width; ++i) sum += in[i];
  const double mean = sum / static_cast<double>(width);
  double squares = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const double centred = in[i] - mean;
    squares += centred * centred;
  }
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(width) + 1e-5);
  for (std::size_t i = 0; i < width; ++i) {
    out[i] = static_cast<float>((in[i] - mean) * scale) * gamma[i] + beta[i];
  }
}

void addPortable(float* out, const float* add, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] += add[i];
}

// ---- AVX2 + FMA + F16C kernels --------------------------------------------------------------

#define QV_AVX2 [[gnu::target("avx2,fma,f16c")]]

// Folds eight lanes to four, then two, then one.
QV_AVX2 inline float horizontalSum(__m256 v) {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 sum = _mm_add_ps(low, high);
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
  return _mm_cvtss_f32(sum);
}

QV_AVX2 inline float horizontalMax(__m256 v) {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 peak = _mm_max_ps(low, high);
  peak = _mm_max_ps(peak, _mm_movehl_ps(peak, peak));
  peak = _mm_max_ss(peak, _mm_shuffle_ps(peak, peak, 1));
  return _mm_cvtss_f32(peak);
}

// Unaligned load, so callers may pass any offset. The Half overload reads eight float16 values (16
// bytes) and widens them with F16C.
QV_AVX2 inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
QV_AVX2 inline __m256 load8(const Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// e^x to about 2 ulp over the float range; 0 below −87.3 (also for −∞).
QV_AVX2 inline __m256 exp8(__m256 x) {
  // Reduces x to n·ln2 + r, with n = floor(x·log2(e) + 0.5). The two subtracted constants sum to
  // ln 2 and are split for precision. e^r comes from the polynomial, then 2^n is built from the
  // exponent bits (n + 127) << 23. Inputs below the lower clamp are zeroed by the mask at the end.
  const __m256 tooSmall = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));
  __m256 n = _mm256_floor_ps(
      _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  const __m256i exponent =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(exponent));
  return _mm256_andnot_ps(tooSmall, y);
}

// Four rows share each load of `x`. Columns go in blocks of 8, with the rest added in scalar code:
// with 70 columns, 64 are vector and 6 scalar. Leftover rows run one at a time. The summation
// order differs from the portable kernel, so the last bits may differ.
template <typename T>
QV_AVX2 void matVecAvx2(const T* w, std::size_t rows, std::size_t cols, std::size_t stride,
                        const float* x, float* y) {
  const std::size_t vectorCols = cols & ~std::size_t{7};
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const T* w0 = w + r * stride;
    const T* w1 = w0 + stride;
    const T* w2 = w1 + stride;
    const T* w3 = w2 + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t c = 0; c < vectorCols; c += 8) {
      const __m256 xv = _mm256_loadu_ps(x + c);
      a0 = _mm256_fmadd_ps(load8(w0 + c), xv, a0);
      a1 = _mm256_fmadd_ps(load8(w1 + c), xv, a1);
      a2 = _mm256_fmadd_ps(load8(w2 + c), xv, a2);
      a3 = _mm256_fmadd_ps(load8(w3 + c), xv, a3);
    }
    float s0 = horizontalSum(a0), s1 = horizontalSum(a1), s2 = horizontalSum(a2),
          s3 = horizontalSum(a3);
    for (std::size_t c = vectorCols; c < cols; ++c) {
      s0 += widened(w0[c]) * x[c];
      s1 += widened(w1[c]) * x[c];
      s2 += widened(w2[c]) * x[c];
      s3 += widened(w3[c]) * x[c];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    const T* row = w + r * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t c = 0; c < vectorCols; c += 8) {
      a = _mm256_fmadd_ps(load8(row + c), _mm256_loadu_ps(x + c), a);
    }
    float s = horizontalSum(a);
    for (std::size_t c = vectorCols; c < cols; ++c) s += widened(row[c]) * x[c];
    y[r] = s;
  }
}

template <typename T>
QV_AVX2 void matVecTransposedAvx2(const T* w, std::size_t rows, std::size_t cols,
                                  std::size_t stride, const float* x, float* y) {
  // Writes `y` directly instead of clearing it first, since every column is stored exactly once.
  // With 50 columns, one block of 32 runs, then two blocks of 8 (32 to 48), then scalar columns 48
  // and 49.
  std::size_t c = 0;
  // Blocks of 32 columns held in registers over every row.
  for (; c + 32 <= cols; c += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t r = 0; r < rows; ++r) {
      const T* row = w + r * stride + c;
      const __m256 scale = _mm256_set1_ps(x[r]);
      a0 = _mm256_fmadd_ps(load8(row), scale, a0);
      a1 = _mm256_fmadd_ps(load8(row + 8), scale, a1);
      a2 = _mm256_fmadd_ps(load8(row + 16), scale, a2);
      a3 = _mm256_fmadd_ps(load8(row + 24), scale, a3);
    }
    _mm256_storeu_ps(y + c, a0);
    _mm256_storeu_ps(y + c + 8, a1);
    _mm256_storeu_ps(y + c + 16, a2);
    _mm256_storeu_ps(y + c + 24, a3);
  }
  for (; c + 8 <= cols; c += 8) {
    __m256 a = _mm256_setzero_ps();
    for (std::size_t r = 0; r < rows; ++r) {
      a = _mm256_fmadd_ps(load8(w + r * stride + c), _mm256_set1_ps(x[r]), a);
    }
    _mm256_storeu_ps(y + c, a);
  }
  for (; c < cols; ++c) {
    float sum = 0;
    for (std::size_t r = 0; r < rows; ++r) sum += x[r] * widened(w[r * stride + c]);
    y[c] = sum;
  }
}

// Eight values per step with F16C, the remainder one by one.
QV_AVX2 void widenAvx2(const Half* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, load8(in + i));
  for (; i < count; ++i) out[i] = in[i].toFloat();
}

// Same three passes as the portable softmax. The peak comes from the vector lanes plus the scalar
// tail, and `exp8` also gives 0 for −∞.
QV_AVX2 void softmaxAvx2(float* row, std::size_t count) {
  if (count == 0) return;
  const std::size_t vectorCount = count & ~std::size_t{7};
  __m256 peakVector = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < vectorCount; i += 8) {
    peakVector = _mm256_max_ps(peakVector, _mm256_loadu_ps(row + i));
  }
  float peak = horizontalMax(peakVector);
  for (std::size_t i = vectorCount; i < count; ++i) peak = std::max(peak, row[i]);
  const __m256 peak8 = _mm256_set1_ps(peak);
  __m256 sumVector = _mm256_setzero_ps();
  for (std::size_t i = 0; i < vectorCount; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), peak8));
    _mm256_storeu_ps(row + i, e);
    sumVector = _mm256_add_ps(sumVector, e);
  }
  float sum = horizontalSum(sumVector);
  for (std::size_t i = vectorCount; i < count; ++i) {
    row[i] = std::exp(row[i] - peak);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  const __m256 inverse8 = _mm256_set1_ps(inverse);
  for (std::size_t i = 0; i < vectorCount; i += 8) {
    _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inverse8));
  }
  for (std::size_t i = vectorCount; i < count; ++i) row[i] *= inverse;
}

// GELU through the complementary error function, erfc(z) = t·P(t)·e^(−z²) with
// t = 1 / (1 + p·z) (Abramowitz and Stegun 7.1.26, absolute error below 1.5e-7): for x ≥ 0,
// x − x/2·erfc(x/√2); for x < 0, x/2·erfc(−x/√2), which keeps its precision far out.
QV_AVX2 void geluAvx2(float* x, std::size_t count) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    // |x|/√2, formed by clearing the sign bit, so one erfc serves both signs.
    const __m256 z =
        _mm256_mul_ps(_mm256_andnot_ps(signMask, v), _mm256_set1_ps(0.70710678118654752440f));
    const __m256 t = _mm256_div_ps(
        _mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), z, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 erfc =
        _mm256_mul_ps(p, exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z))));
    const __m256 tail = _mm256_mul_ps(_mm256_mul_ps(half, v), erfc);  // x/2·erfc(|x|/√2)
    const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
    // Negative lanes keep `tail`; the others take x − tail. Both equal x·Φ(x) for their sign.
    _mm256_storeu_ps(x + i, _mm256_blendv_ps(_mm256_sub_ps(v, tail), tail, negative));
  }
  // Fewer than eight values remain here; they take the `erf` path.
  geluPortable(x + i, count - i);
}

// Unlike the portable version, the mean is rounded to float and the lanes sum in float before
// widening to double, so results may differ slightly.
QV_AVX2 void layerNormAvx2(const float* in, const float* gamma, const float* beta,
                           std::size_t width, float* out) {
  const std::size_t vectorWidth = width & ~std::size_t{7};
  __m256 sumVector = _mm256_setzero_ps();
  for (std::size_t i = 0; i < vectorWidth; i += 8) {
    sumVector = _mm256_add_ps(sumVector, _mm256_loadu_ps(in + i));
  }
  double sum = horizontalSum(sumVector);
  for (std::size_t i = vectorWidth; i < width; ++i) sum += in[i];
  const auto mean = static_cast<float>(sum / static_cast<double>(width));
  const __m256 mean8 = _mm256_set1_ps(mean);
  __m256 squareVector = _mm256_setzero_ps();
  for (std::size_t i = 0; i < vectorWidth; i += 8) {
    const __m256 centred = _mm256_sub_ps(_mm256_loadu_ps(in + i), mean8);
    squareVector = _mm256_fmadd_ps(centred, centred, squareVector);
  }
  double squares = horizontalSum(squareVector);
  for (std::size_t i = vectorWidth; i < width; ++i) {
    const double centred = in[i] - mean;
    squares += centred * centred;
  }
  const auto scale =
      static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(width) + 1e-5));
  const __m256 scale8 = _mm256_set1_ps(scale);
  for (std::size_t i = 0; i < vectorWidth; i += 8) {
    const __m256 normed = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), mean8), scale8);
    _mm256_storeu_ps(
        out + i, _mm256_fmadd_ps(normed, _mm256_loadu_ps(gamma + i), _mm256_loadu_ps(beta + i)));
  }
  for (std::size_t i = vectorWidth; i < width; ++i) {
    out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
  }
}

// Eight sums per step, the rest one by one.
QV_AVX2 void addAvx2(float* out, const float* add, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(add + i)));
  }
  for (; i < count; ++i) out[i] += add[i];
}

#undef QV_AVX2

// Positional aggregate initialisation, so the order must follow the function pointers in
// `Kernels`.
constexpr Kernels kPortable{matVecPortable<float>,
                            matVecPortable<Half>,
                            matVecTransposedPortable<float>,
                            matVecTransposedPortable<Half>,
                            widenPortable,
                            softmaxPortable,
                            geluPortable,
                            layerNormPortable,
                            addPortable};

constexpr Kernels kAvx2{matVecAvx2<float>,
                        matVecAvx2<Half>,
                        matVecTransposedAvx2<float>,
                        matVecTransposedAvx2<Half>,
                        widenAvx2,
                        softmaxAvx2,
                        geluAvx2,
                        layerNormAvx2,
                        addAvx2};

}  // namespace

// The local static is initialised once, in a thread-safe way, on first call. Every AVX2 kernel
// uses FMA and F16C instructions, so all three features are required.
const Kernels& kernels() {
  static const Kernels& chosen = [] {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("f16c");
    return std::cref(avx2 ? kAvx2 : kPortable);
  }();
  return chosen;
}

const Kernels& portableKernels() {
  return kPortable;
}

// Rows are `cols` wide. float16 goes through the chosen widen kernel; float32 is copied.
void Weights::widenRows(std::size_t begin, std::size_t end, float* out) const {
  const auto width = static_cast<std::size_t>(cols);
  if (isHalf()) {
    kernels().widen(half.data() + begin * width, out, (end - begin) * width);
  } else {
    std::copy(single.begin() + static_cast<std::ptrdiff_t>(begin * width),
              single.begin() + static_cast<std::ptrdiff_t>(end * width), out);
  }
}

// Weight rows start at begin·in with stride `in`, and results land at `y + begin`, so pool pieces
// write disjoint parts of `y`. An empty range returns before any kernel runs.
void linearRows(const Linear& layer, const float* x, std::size_t begin, std::size_t end, float* y) {
  if (begin >= end) return;
  const auto in = static_cast<std::size_t>(layer.in);
  const Kernels& k = kernels();
  if (layer.weight.isHalf()) {
    k.matVecHalf(layer.weight.half.data() + begin * in, end - begin, in, in, x, y + begin);
  } else {
    k.matVec(layer.weight.single.data() + begin * in, end - begin, in, in, x, y + begin);
  }
  if (!layer.bias.empty()) k.add(y + begin, layer.bias.data() + begin, end - begin);
}

void linear(const Linear& layer, const float* x, std::size_t rows, float* y, WorkerPool& pool,
            std::vector<float>& scratch, Activation activation) {
  const auto in = static_cast<std::size_t>(layer.in);
  const auto out = static_cast<std::size_t>(layer.out);
  // One input row goes through a matrix-vector product split over output rows. The grain keeps
  // pieces at least 2^17 weights, or 64 rows. For in = 512 that is 256 rows per piece; for in =
  // 4096 it is 64. GELU then runs over the whole output on the calling thread.
  if (rows == 1) {
    pool.parallelFor(
        out, std::max<std::size_t>(64, (1u << 17) / in),
        [&](std::size_t begin, std::size_t end) { linearRows(layer, x, begin, end, y); });
    if (activation == Activation::gelu) kernels().gelu(y, out);
    return;
  }
  // Float16 weights are widened in a first phase of row pieces; the product follows in tiles of
  // rows × output columns, each packing only its share of both operands. A few tiles per thread,
  // taken as they come: a thread the system holds back delays the product by one tile, not by
  // a fixed share of it.
  constexpr std::size_t kWidenRows = 64;
  const bool widen = layer.weight.isHalf();
  // Scratch only grows and holds the whole widened matrix, out·in floats.
  if (widen && scratch.size() < out * in) scratch.resize(out * in);
  const float* weights = widen ? scratch.data() : layer.weight.single.data();
  const auto threads = static_cast<std::size_t>(pool.threads());
  // Up to 4 column blocks, about one per 256 outputs, and just 1 under 4 threads. Row blocks fill
  // the wanted tile count, but each keeps at least 64 rows. For example, 8 threads, out 1536 and
  // rows 1500 give 4 column blocks, 6 row blocks and 24 tiles.
  const std::size_t columnBlocks = std::clamp<std::size_t>(out / 256, 1, threads >= 4 ? 4 : 1);
  const std::size_t wanted = threads == 1 ? 1 : threads * kTilesPerThread;
  const std::size_t rowBlocks = std::clamp<std::size_t>((wanted + columnBlocks - 1) / columnBlocks,
                                                        1, std::max<std::size_t>(1, rows / 64));
  const std::size_t tiles = rowBlocks * columnBlocks;
  const std::size_t widenPieces = widen ? (out + kWidenRows - 1) / kWidenRows : 0;
  // Without widening, phase 0 has no pieces, so its end is 0 and every tile starts at once.
  const std::size_t pieces[] = {widenPieces, tiles};
  pool.runPhases(pieces, [&](int, std::size_t phase, std::size_t piece) {
    if (phase == 0 && widen) {
      const std::size_t begin = piece * kWidenRows;
      layer.weight.widenRows(begin, std::min(out, begin + kWidenRows), scratch.data() + begin * in);
      return;
    }
    const Range rowRange =
        share(rows, static_cast<int>(piece / columnBlocks), static_cast<int>(rowBlocks));
    const Range columnRange =
        share(out, static_cast<int>(piece % columnBlocks), static_cast<int>(columnBlocks), 16);
    const std::size_t m = rowRange.end - rowRange.begin;
    const std::size_t n = columnRange.end - columnRange.begin;
    if (m == 0 || n == 0) return;
    float* target = y + rowRange.begin * out + columnRange.begin;
    // Computes X·Wᵀ for the tile. W is [out, in] row-major, hence the transposed second operand
    // with leading dimension `in`. ldc `out` places the tile inside full output rows. Beta 0
    // overwrites the target.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(in), 1.0f, x + rowRange.begin * in, static_cast<int>(in),
                weights + columnRange.begin * in, static_cast<int>(in), 0.0f, target,
                static_cast<int>(out));
    // Bias and activation run per tile while its rows are fresh, over only this tile's columns.
    for (std::size_t r = 0; r < m; ++r) {
      if (!layer.bias.empty())
        kernels().add(target + r * out, layer.bias.data() + columnRange.begin, n);
      if (activation == Activation::gelu) kernels().gelu(target + r * out, n);
    }
  });
}

// Takes `in` from the first part. The bias starts as zeros, so a part without bias contributes
// zeros, and the result always carries a bias. If any part is float32, every part is widened into
// one float32 matrix, each resized by its own element count.
Linear stacked(const std::vector<Linear>& parts) {
  Linear layer;
  layer.in = parts.front().in;
  bool allHalf = true;
  for (const auto& part : parts) {
    layer.out += part.out;
    allHalf = allHalf && part.weight.isHalf();
  }
  layer.weight.rows = layer.out;
  layer.weight.cols = layer.in;
  layer.bias.assign(static_cast<std::size_t>(layer.out), 0.0f);
  std::size_t row = 0;
  for (const auto& part : parts) {
    if (allHalf) {
      layer.weight.half.insert(layer.weight.half.end(), part.weight.half.begin(),
                               part.weight.half.end());
    } else {
      const std::size_t first = layer.weight.single.size();
      layer.weight.single.resize(first + part.weight.half.size() + part.weight.single.size());
      part.weight.widenRows(0, static_cast<std::size_t>(part.out),
                            layer.weight.single.data() + first);
    }
    std::copy(part.bias.begin(), part.bias.end(), layer.bias.begin() + row);
    row += static_cast<std::size_t>(part.out);
  }
  return layer;
}

void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               WorkerPool& pool) {
  // Rows are normalised independently, at least 64 per piece.
  pool.parallelFor(rows, 64, [&](std::size_t begin, std::size_t end) {
    const Kernels& k = kernels();
    for (std::size_t r = begin; r < end; ++r) {
      k.layerNorm(x + r * width, norm.gamma.data(), norm.beta.data(), width, y + r * width);
    }
  });
}

// Runs on the calling thread with the chosen table.
void addInPlace(float* out, const float* add, std::size_t count) {
  kernels().add(out, add, count);
}

std::vector<float> sinusoids(std::size_t length, std::size_t width) {
  std::vector<float> table(length * width);
  const std::size_t half = width / 2;
  // Timescales run geometrically from 1 to 10000 over the half-width. With width 8, half is 4 and
  // the inverse timescales are 1, 10^(-4/3), 10^(-8/3) and 10^-4. A half of 0 or 1 divides by 1.
  // With an odd width, the last column stays zero.
  const double increment = std::log(10000.0) / static_cast<double>(half > 1 ? half - 1 : 1);
  for (std::size_t t = 0; t < length; ++t) {
    for (std::size_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
      table[t * width + i] = static_cast<float>(std::sin(angle));
      table[t * width + half + i] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

}  // namespace platform::ml::whisper
