#pragma once

#include <QPainter>
#include <QRectF>

namespace quorvane {

// The overlay's waveform: nine rounded coloured bars standing on a baseline, each with a faint
// mirror image below it, on a transparent canvas. What it draws depends only on the level, the
// phase and the frame; the geometry is FeedbackWaveformGeometry's.
class FeedbackWaveformView {
 public:
  FeedbackWaveformView(double level, double phase) : level_(level), phase_(phase) {}

  double level() const { return level_; }
  double phase() const { return phase_; }
  void paint(QPainter& painter, const QRectF& frame) const;

 private:
  double level_;
  double phase_;
};

}  // namespace quorvane
