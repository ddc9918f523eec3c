#pragma once

#include <cmath>
#include <numbers>
#include <span>

namespace quorvane::testing {

// Power of one frequency in `samples` (Goertzel).
inline double powerAt(std::span<const float> samples, double sampleRate, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double previous = 0, beforePrevious = 0;
  for (float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return previous * previous + beforePrevious * beforePrevious -
         coefficient * previous * beforePrevious;
}

// The frequency between `from` and `to` (in steps of `step` hertz) with the most power.
inline double peakFrequency(std::span<const float> samples, double sampleRate, double from,
                            double to, double step) {
  double best = from, bestPower = -1;
  for (double frequency = from; frequency <= to; frequency += step) {
    const double power = powerAt(samples, sampleRate, frequency);
    if (power > bestPower) {
      bestPower = power;
      best = frequency;
    }
  }
  return best;
}

}  // namespace quorvane::testing
