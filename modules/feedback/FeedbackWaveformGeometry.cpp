/*
 * Builds the nine-bar waveform. heights() turns a level and phase into per-bar fractions through a
 * sine pattern. bars() scales those fractions to the space above a baseline at 0.47 of the canvas
 * height, centres each bar in an equal slot and adds a reflection below the baseline. Colours come
 * from the fixed table, one per bar index.
 */
#include "modules/feedback/FeedbackWaveformGeometry.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

const std::array<FeedbackColor, FeedbackWaveformGeometry::barCount>
    FeedbackWaveformGeometry::colors{{
        {0.98, 0.39, 0.26},
        {1.0, 0.47, 0.29},
        {1.0, 0.62, 0.32},
        {0.98, 0.77, 0.33},
        {0.63, 0.82, 0.5},
        {0.16, 0.84, 0.91},
        {0.22, 0.72, 0.94},
        {0.3, 0.55, 0.98},
        {0.39, 0.48, 0.98},
    }};

bool FeedbackWaveformGeometry::shouldAnimate(bool isVisible, bool reducedMotion, bool isActive) {
  return isVisible && !reducedMotion && isActive;
}

std::vector<double> FeedbackWaveformGeometry::heights(double level, double phase, int layer) {
  // Scaling by 12 before the cap and square root makes quiet input visible: level 0.025 gives 0.3
  // and an amplitude of about 0.548. Any level of 1/12 or more gives full amplitude; negative or
  // NaN levels give 0.
  const double amplitude =
      std::isfinite(level) ? std::sqrt(std::min(1.0, 12 * std::max(0.0, level))) : 0.0;
  const double p = std::isfinite(phase) ? phase : 0.0;
  std::vector<double> result;
  result.reserve(barCount);
  for (int i = 0; i < barCount; ++i) {
    // Neighbouring bars are 0.83 rad apart, the pattern moves 3.2 rad per phase second and each
    // layer shifts it by 0.4. Since s² lies in 0..1, the factor lies in 0.42..1.1.
    const double s = std::sin(0.83 * i + 3.2 * p + 0.4 * layer);
    // At amplitude 0 every fraction is 0.035; peaks up to 0.035 + 1.1 are clipped to 1.
    result.push_back(std::min(1.0, 0.035 + amplitude * (0.42 + 0.68 * s * s)));
  }
  return result;
}

std::vector<FeedbackWaveformGeometry::Bar> FeedbackWaveformGeometry::bars(double width,
                                                                          double height,
                                                                          double level,
                                                                          double phase) {
  constexpr double barWidth = 3.2;
  constexpr double minimumBarHeight = 3;
  constexpr double reflectionGap = 3;
  const double base = baseline(height);
  const auto fractions = heights(level, phase);
  // The width is split into nine equal slots, one per bar.
  const double slot = width / static_cast<double>(fractions.size());

  std::vector<Bar> result;
  result.reserve(fractions.size());
  for (std::size_t i = 0; i < fractions.size(); ++i) {
    // This leaves 2 px of headroom above the bars, with a 3 px floor. For height 40 the baseline
    // is 18.8, so fraction 0.035 gives 0.588 and then 3.
    const double barHeight = std::max(minimumBarHeight, fractions[i] * (base - 2));
    // The bar is centred in its slot: for width 180 the slot is 20, so bar 0 starts at 10 − 1.6 =
    // 8.4.
    const double left = slot * (static_cast<double>(i) + 0.5) - barWidth / 2;
    Bar bar;
    bar.rect = {left, base - barHeight, barWidth, barHeight};
    // Mirrored by y -> 2 * baseline + 3 - y.
    bar.reflection = {left, base + reflectionGap, barWidth, barHeight};
    // Half the bar width rounds both ends fully.
    bar.cornerRadius = barWidth / 2;
    bar.color = colors[i];
    result.push_back(bar);
  }
  return result;
}

}  // namespace quorvane
