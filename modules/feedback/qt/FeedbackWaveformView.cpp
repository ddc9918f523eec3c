/*
 * Paints the waveform. It asks FeedbackWaveformGeometry for the bars in a space starting at (0,0)
 * with the frame's size. Each bar and its reflection is then filled as a rounded rectangle in the
 * bar's colour.
 */
#include "modules/feedback/qt/FeedbackWaveformView.h"

#include <QPainterPath>

#include "modules/feedback/FeedbackWaveformGeometry.h"

namespace quorvane {

namespace {

QRectF toQRect(const FeedbackRect& rect) {
  return {rect.x, rect.y, rect.width, rect.height};
}

}  // namespace

void FeedbackWaveformView::paint(QPainter& painter, const QRectF& frame) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The geometry starts at (0,0), so this translation puts the bars at the frame's corner.
  painter.translate(frame.topLeft());
  // With no pen, bars are plain fills with no outline.
  painter.setPen(Qt::NoPen);
  for (const auto& bar :
       FeedbackWaveformGeometry::bars(frame.width(), frame.height(), level_, phase_)) {
    const QColor color =
        QColor::fromRgbF(static_cast<float>(bar.color.red), static_cast<float>(bar.color.green),
                         static_cast<float>(bar.color.blue));
    QPainterPath shape;
    shape.addRoundedRect(toQRect(bar.rect), bar.cornerRadius, bar.cornerRadius);
    painter.fillPath(shape, color);
    // The reflection alone is faint; the next bar is drawn at full opacity again.
    QPainterPath reflection;
    reflection.addRoundedRect(toQRect(bar.reflection), bar.cornerRadius, bar.cornerRadius);
    // The inner save and restore keep the reduced opacity on the reflection alone.
    painter.save();
    painter.setOpacity(FeedbackWaveformGeometry::reflectionOpacity);
    painter.fillPath(reflection, color);
    painter.restore();
  }
  // Restores the caller's transform and hints.
  painter.restore();
}

}  // namespace quorvane
