#include "platform/ml/whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <cblas.h>

namespace platform::ml::whisper {

WorkerPool::WorkerPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::runPieces() {
  while (true) {
    const std::size_t piece = next_.fetch_add(1);
    if (piece >= pieces_) return;
    const std::size_t begin = piece * step_;
    (*body_)(begin, std::min(count_, begin + step_));
  }
}

void WorkerPool::work() {
  std::uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runPieces();
    {
      const std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

void WorkerPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t pieces = std::min<std::size_t>(static_cast<std::size_t>(threads()),
                                                   count / std::max<std::size_t>(grain, 1));
  if (pieces <= 1 || workers_.empty()) {
    if (count > 0) body(0, count);
    return;
  }
  const std::lock_guard turn(turn_);
  {
    const std::lock_guard lock(mutex_);
    body_ = &body;
    count_ = count;
    step_ = (count + pieces - 1) / pieces;
    pieces_ = (count + step_ - 1) / step_;
    next_.store(0);
    busy_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  runPieces();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  body_ = nullptr;
}

int effectiveThreads(int requested) {
  if (requested > 0) return std::min(requested, 256);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void linear(const Linear& layer, const float* x, std::size_t rows, float* y, WorkerPool& pool) {
  const int in = layer.in;
  const int out = layer.out;
  if (rows == 1) {
    // One vector: the output rows are split, each piece reading its own block of weights.
    pool.parallelFor(static_cast<std::size_t>(out), std::max<std::size_t>(64, (1u << 17) / in),
                     [&](std::size_t begin, std::size_t end) {
                       cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(end - begin), in,
                                   1.0f, layer.weight.data() + begin * in, in, x, 1, 0.0f,
                                   y + begin, 1);
                     });
  } else {
    pool.parallelFor(rows, 16, [&](std::size_t begin, std::size_t end) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(end - begin), out, in,
                  1.0f, x + begin * in, in, layer.weight.data(), in, 0.0f, y + begin * out, out);
    });
  }
  if (!layer.bias.empty()) {
    for (std::size_t r = 0; r < rows; ++r) addInPlace(y + r * out, layer.bias.data(), out);
  }
}

void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               WorkerPool& pool) {
  pool.parallelFor(rows, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float* in = x + r * width;
      float* out = y + r * width;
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
        out[i] = static_cast<float>((in[i] - mean) * scale) * norm.gamma[i] + norm.beta[i];
      }
    }
  });
}

void gelu(float* x, std::size_t count, WorkerPool& pool) {
  pool.parallelFor(count, 1 << 14, [x](std::size_t begin, std::size_t end) {
    constexpr float kInverseRoot2 = 0.70710678118654752440f;
    for (std::size_t i = begin; i < end; ++i) {
      x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInverseRoot2));
    }
  });
}

void softmax(float* row, std::size_t count) {
  if (count == 0) return;
  const float peak = *std::max_element(row, row + count);
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    row[i] = std::exp(row[i] - peak);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  for (std::size_t i = 0; i < count; ++i) row[i] *= inverse;
}

void addInPlace(float* out, const float* add, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] += add[i];
}

std::vector<float> sinusoids(std::size_t length, std::size_t width) {
  std::vector<float> table(length * width);
  const std::size_t half = width / 2;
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
