#pragma once

namespace quorvane {

// Lengths in logical pixels (points). Rectangles have their origin at the top left and y grows
// downwards, as on the X11 screen and in Qt.
struct FeedbackPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const FeedbackPoint&, const FeedbackPoint&) = default;
};

struct FeedbackSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const FeedbackSize&, const FeedbackSize&) = default;
};

struct FeedbackRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double left() const { return x; }
  double top() const { return y; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  FeedbackPoint origin() const { return {x, y}; }
  FeedbackSize size() const { return {width, height}; }
  friend bool operator==(const FeedbackRect&, const FeedbackRect&) = default;
};

// An sRGB colour, opacity 1.
struct FeedbackColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  friend bool operator==(const FeedbackColor&, const FeedbackColor&) = default;
};

}  // namespace quorvane
