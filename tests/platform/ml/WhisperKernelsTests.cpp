/*
 * Checks the whisper kernels and the WorkerPool. The first test runs every kernel of kernels(),
 * the set used on this processor, beside portableKernels() on the same seeded inputs. It compares
 * them within a tolerance relative to the largest expected magnitude. The second test drives
 * runPhases from two threads at once with random phase sizes and sharing counts. It checks phase
 * order, thread indexes, and that each piece runs exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/ml/whisper/WhisperKernels.h"

using namespace platform::ml;
using namespace platform::ml::whisper;

namespace {

// A fixed seed makes every run draw the same values.
std::vector<float> randomValues(std::size_t count, unsigned seed, float spread = 1.0f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> values(count);
  for (auto& value : values) value = normal(random);
  return values;
}

std::vector<Half> halvesOf(const std::vector<float>& values) {
  std::vector<Half> halves;
  for (const float value : values) halves.emplace_back(value);
  return halves;
}

::testing::AssertionResult near(const std::vector<float>& actual,
                                const std::vector<float>& expected, double tolerance) {
  // The tolerance scales with the largest expected magnitude, never below 1, so small outputs are
  // compared in absolute terms.
  double scale = 0;
  for (const float value : expected) scale = std::max(scale, std::fabs(double(value)));
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The comparison is written as a negated <= so that a NaN on either side fails.
    if (!(std::fabs(double(actual[i]) - double(expected[i])) <= tolerance * std::max(scale, 1.0))) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << actual[i] << ", expected " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// The kernels this processor runs answer what the portable ones do, over sizes that are not
// multiples of the vector width and strides wider than the rows.
TEST(WhisperKernels, TheProcessorsKernelsAnswerAsThePortableOnes) {
  const Kernels& fast = kernels();
  const Kernels& plain = portableKernels();
  for (const std::size_t rows : {1u, 5u, 37u}) {
    for (const std::size_t cols : {3u, 8u, 70u}) {
      SCOPED_TRACE(testing::Message() << rows << " × " << cols);
      // The stride is 5 wider than cols, leaving gap elements after each row that the kernels must
      // skip.
      const std::size_t stride = cols + 5;
      const auto weights = randomValues(rows * stride, 1);
      const auto halves = halvesOf(weights);
      // x and both outputs get max(rows, cols) elements, which is enough whichever of rows or cols
      // a product reads or writes.
      const auto x = randomValues(std::max(rows, cols), 2);
      std::vector<float> expected(std::max(rows, cols)), actual(expected.size());
      plain.matVec(weights.data(), rows, cols, stride, x.data(), expected.data());
      fast.matVec(weights.data(), rows, cols, stride, x.data(), actual.data());
      EXPECT_TRUE(near(actual, expected, 1e-6));
      plain.matVecHalf(halves.data(), rows, cols, stride, x.data(), expected.data());
      fast.matVecHalf(halves.data(), rows, cols, stride, x.data(), actual.data());
      EXPECT_TRUE(near(actual, expected, 1e-6));
      plain.matVecTransposed(weights.data(), rows, cols, stride, x.data(), expected.data());
      fast.matVecTransposed(weights.data(), rows, cols, stride, x.data(), actual.data());
      EXPECT_TRUE(near(actual, expected, 1e-6));
      plain.matVecTransposedHalf(halves.data(), rows, cols, stride, x.data(), expected.data());
      fast.matVecTransposedHalf(halves.data(), rows, cols, stride, x.data(), actual.data());
      EXPECT_TRUE(near(actual, expected, 1e-6));
    }
  }

  for (const std::size_t count : {1u, 7u, 8u, 1500u}) {
    SCOPED_TRACE(count);
    auto values = randomValues(count, 3, 6.0f);
    // Negative infinity marks closed positions, whose softmax must come out exactly 0, not merely
    // small.
    if (count > 1) {  // closed positions
      values[0] = -std::numeric_limits<float>::infinity();
      values[count / 2] = -std::numeric_limits<float>::infinity();
    }
    auto expected = values, actual = values;
    plain.softmax(expected.data(), count);
    fast.softmax(actual.data(), count);
    EXPECT_TRUE(near(actual, expected, 1e-6));
    if (count > 1) {
      EXPECT_EQ(actual[count / 2], 0.0f);
    }

    // GELU far out on both sides keeps its precision.
    expected = randomValues(count, 4, 4.0f);
    if (count > 2) expected[1] = -9.0f;
    actual = expected;
    plain.gelu(expected.data(), count);
    fast.gelu(actual.data(), count);
    EXPECT_TRUE(near(actual, expected, 2e-7));

    const auto row = randomValues(count, 5, 3.0f);
    const auto gamma = randomValues(count, 6), beta = randomValues(count, 7);
    plain.layerNorm(row.data(), gamma.data(), beta.data(), count, expected.data());
    fast.layerNorm(row.data(), gamma.data(), beta.data(), count, actual.data());
    EXPECT_TRUE(near(actual, expected, 1e-6));

    const auto halves = halvesOf(row);
    fast.widen(halves.data(), actual.data(), count);
    // Widening must equal Half::toFloat exactly, with no tolerance.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(actual[i], halves[i].toFloat());
  }
}

// Every piece of every phase runs once, and only after every piece of the phase before it,
// whether all of the pool's threads share the phases, some of them, or the caller alone, also
// while two threads take turns with the pool; threads left out of the sharing take no piece.
TEST(WorkerPool, RunsPhasesInOrderWithEveryPieceOnce) {
  // One pool of 4 threads is shared by both callers below.
  WorkerPool pool(4);
  const auto runPhases = [&pool](unsigned seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < 100; ++round) {
      // Each round has 1 to 12 phases of 0 to 8 pieces; empty phases must still keep the order of
      // the rest.
      std::vector<std::size_t> pieces(1 + random() % 12);
      for (auto& count : pieces) count = random() % 9;
      std::vector<std::vector<std::atomic<int>>> runs;
      for (const std::size_t count : pieces) runs.emplace_back(count);
      std::vector<std::atomic<std::size_t>> finished(pieces.size());
      std::atomic<bool> early{false};
      std::atomic<bool> badThread{false};
      // sharing cycles through 0 to 4. With 0 all of the pool's threads may take pieces; otherwise
      // every thread index must stay below sharing.
      const int sharing = round % 5;  // 0: all of them
      const int allowed = sharing == 0 ? pool.threads() : sharing;
      pool.runPhases(
          pieces,
          [&](int thread, std::size_t phase, std::size_t piece) {
            if (thread < 0 || thread >= allowed) badThread = true;
            for (std::size_t p = 0; p < phase; ++p) {
              // If a piece starts before some earlier phase has finished all its pieces, the round
              // is marked early.
              if (finished[p].load() != pieces[p]) early = true;
            }
            runs[phase][piece].fetch_add(1);
            finished[phase].fetch_add(1);
          },
          sharing);
      ASSERT_FALSE(early);
      ASSERT_FALSE(badThread);
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        for (std::size_t i = 0; i < pieces[p]; ++i) ASSERT_EQ(runs[p][i].load(), 1);
      }
    }
  };
  // Two callers run rounds on the same pool at once, each with its own seed.
  std::thread other(runPhases, 1);
  runPhases(2);
  other.join();
}
