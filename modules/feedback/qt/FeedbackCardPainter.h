#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>

#include "modules/feedback/FeedbackOverlayContent.h"

namespace quorvane {

// Draws the overlay card, its waveform and the product glyph. Texts are drawn as plain text.
struct FeedbackCardPainter {
  // The whole card at the painter's origin, 360 wide and 76 or 100 tall.
  static void paint(QPainter& painter, const FeedbackOverlayContent& content);
  // The nine bars and their reflections in `frame`.
  static void paintWaveform(QPainter& painter, const QRectF& frame, double level, double phase);
  // The product glyph, drawn in a 100 × 100 design square scaled to `frame`.
  static void paintBrandMark(QPainter& painter, const QRectF& frame);
  // The card on a transparent image of its size times `devicePixelRatio`.
  static QImage render(const FeedbackOverlayContent& content, qreal devicePixelRatio = 1);
};

}  // namespace quorvane
