#include "platform/ml/whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <cblas.h>

namespace platform::ml::whisper {

namespace {

std::shared_mutex blasMutex;
int blasThreads = 0;  // guarded by blasMutex; 0 until first set

}  // namespace

BlasLease::BlasLease(int threads) {
  while (true) {
    {
      std::shared_lock lock(blasMutex);
      if (blasThreads == threads) {
        lock_ = std::move(lock);
        return;
      }
    }
    std::unique_lock lock(blasMutex);
    if (blasThreads != threads) {
      openblas_set_num_threads(threads);
      blasThreads = threads;
    }
  }
}

int effectiveThreads(int requested) {
  if (requested > 0) return requested;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void parallelFor(int threads, std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t pieces =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                            std::max<std::size_t>(1, count / std::max<std::size_t>(grain, 1)));
  if (pieces <= 1) {
    body(0, count);
    return;
  }
  std::vector<std::jthread> workers;
  workers.reserve(pieces - 1);
  const std::size_t step = (count + pieces - 1) / pieces;
  for (std::size_t piece = 1; piece < pieces; ++piece) {
    const std::size_t begin = std::min(count, piece * step);
    const std::size_t end = std::min(count, begin + step);
    if (begin < end) workers.emplace_back([&body, begin, end] { body(begin, end); });
  }
  body(0, std::min(count, step));
}

void linear(const Linear& layer, const float* x, std::size_t rows, float* y) {
  const int in = layer.in;
  const int out = layer.out;
  if (rows == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, layer.weight.data(), in, x, 1, 0.0f, y,
                1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), out, in, 1.0f, x,
                in, layer.weight.data(), in, 0.0f, y, out);
  }
  if (!layer.bias.empty()) {
    for (std::size_t r = 0; r < rows; ++r) addInPlace(y + r * out, layer.bias.data(), out);
  }
}

void layerNorm(const LayerNorm& norm, const float* x, std::size_t rows, std::size_t width, float* y,
               int threads) {
  parallelFor(threads, rows, 64, [&](std::size_t begin, std::size_t end) {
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

void gelu(float* x, std::size_t count, int threads) {
  parallelFor(threads, count, 1 << 15, [x](std::size_t begin, std::size_t end) {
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
