#pragma once

#include <vector>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

#include "modules/feedback/FeedbackOverlayContent.h"

namespace quorvane {

// Draws the overlay card with the product glyph and the waveform. Texts are drawn as plain text.
struct FeedbackCardPainter {
  // One text on the card: drawn on one line in `frame`, cut short at its end only when it does
  // not fit.
  struct Text {
    QString text;
    QRectF frame;
    QFont font;
    QColor colour;
    Qt::Alignment alignment;
  };
  // The card's texts as they are drawn on `device`: the state, the elapsed time when there is
  // one, the key cap and the notice when there is one.
  static std::vector<Text> texts(const FeedbackOverlayContent& content, const QPaintDevice* device);

  // The whole card at the painter's origin, 360 wide and 76 or 100 tall.
  static void paint(QPainter& painter, const FeedbackOverlayContent& content);
  // The product glyph, drawn in a 100 × 100 design square scaled to `frame`.
  static void paintBrandMark(QPainter& painter, const QRectF& frame);
  // The card on a transparent image of its size times `devicePixelRatio`.
  static QImage render(const FeedbackOverlayContent& content, qreal devicePixelRatio = 1);
};

}  // namespace quorvane
