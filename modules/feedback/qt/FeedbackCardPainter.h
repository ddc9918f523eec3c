#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>

#include "modules/feedback/FeedbackOverlayContent.h"

namespace quorvane {

// Draws the overlay card with the product glyph and the waveform. Texts are drawn as plain text.
struct FeedbackCardPainter {
  // The whole card at the painter's origin, 360 wide and 76 or 100 tall.
  static void paint(QPainter& painter, const FeedbackOverlayContent& content);
  // The product glyph, drawn in a 100 × 100 design square scaled to `frame`.
  static void paintBrandMark(QPainter& painter, const QRectF& frame);
  // The card on a transparent image of its size times `devicePixelRatio`.
  static QImage render(const FeedbackOverlayContent& content, qreal devicePixelRatio = 1);
};

}  // namespace quorvane
