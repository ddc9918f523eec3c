#pragma once

#include <array>
#include <vector>

#include "modules/feedback/FeedbackGeometry.h"

namespace quorvane {

// The pure geometry of the overlay's nine-bar waveform.
struct FeedbackWaveformGeometry {
  static constexpr int barCount = 9;

  // One bar as drawn: the bar standing on the baseline and its faint mirror image below it.
  struct Bar {
    FeedbackRect rect;
    FeedbackRect reflection;
    double cornerRadius = 0;
    FeedbackColor color;
  };

  // Bar colours from left to right, warm orange through yellow and green to blue.
  static const std::array<FeedbackColor, barCount> colors;
  static constexpr double reflectionOpacity = 0.23;

  // True only when visible, motion is not reduced and the overlay is listening or processing.
  static bool shouldAnimate(bool isVisible, bool reducedMotion, bool isActive);

  // Nine fractions of the available bar height, each in 0.035...1. Any level that is not a
  // positive finite number gives the still minimum; a phase that is not finite counts as 0.
  static std::vector<double> heights(double level, double phase, int layer = 0);

  static double baseline(double canvasHeight) { return 0.47 * canvasHeight; }

  // The bars for a canvas of `width` × `height` with its origin at the top left.
  static std::vector<Bar> bars(double width, double height, double level, double phase);
};

}  // namespace quorvane
