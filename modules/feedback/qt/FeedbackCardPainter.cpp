/*
 * Paints the overlay card with QPainter from a FeedbackOverlayContent. In order, it draws the
 * rounded background and border, the brand glyph, the waveform, the text lines and the key-cap
 * outline, so later items lie above earlier ones. Geometry, sizes and colours come from the
 * content's layout and FeedbackCardLayout; this file converts them to Qt types and measures text
 * against the paint device. texts() works out fonts and frames on its own, so they can be checked
 * for any device. render() runs paint() on a transparent premultiplied image sized for a device
 * pixel ratio.
 */
#include "modules/feedback/qt/FeedbackCardPainter.h"

#include <cmath>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QString>

#include "modules/feedback/qt/FeedbackWaveformView.h"

namespace quorvane {

namespace {

// Components are taken as 0–1 fractions, and alpha is left fully opaque.
QColor toQColor(const FeedbackColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue));
}

QRectF toQRect(const FeedbackRect& rect) {
  return {rect.x, rect.y, rect.width, rect.height};
}

// Lengths on the card are logical pixels; fonts are sized in the same unit whatever the device's
// resolution.
QFont fontOfPixels(QFont font, double pixels, QFont::Weight weight, const QPaintDevice* device) {
  // Falls back to 96 dpi when there is no device or it reports none. Example: 14 px at 96 dpi
  // gives 14 × 72 / 96 = 10.5 pt.
  const int dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
  font.setPointSizeF(pixels * 72.0 / dpi);
  font.setWeight(weight);
  return font;
}

QFont systemFont(double pixels, QFont::Weight weight, const QPaintDevice* device) {
  return fontOfPixels(QFontDatabase::systemFont(QFontDatabase::GeneralFont), pixels, weight,
                      device);
}

QFont monospacedFont(double pixels, QFont::Weight weight, const QPaintDevice* device) {
  return fontOfPixels(QFontDatabase::systemFont(QFontDatabase::FixedFont), pixels, weight, device);
}

// A rounded rectangle bordered by a line drawn inside its edge.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, double width,
                  const QColor& color) {
  // Insetting by half the pen width keeps the whole stroke inside rect. The radius shrinks by the
  // same amount so the stroke's outer edge follows the rect's curve. Example: width 2 on radius 12
  // strokes a rect 1 smaller on each side with radius 11.
  const double inset = width / 2;
  QPen pen(color, width);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius - inset,
                          radius - inset);
}

void drawLine(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
              const QColor& color, Qt::Alignment alignment) {
  painter.setFont(font);
  painter.setPen(color);
  // Measured for the painter's own device so the elision width matches what is drawn. An ellipsis
  // is added at the right only when the text is wider than the frame.
  const QString elided =
      QFontMetricsF(font, painter.device()).elidedText(text, Qt::ElideRight, rect.width());
  // TextSingleLine treats line breaks in the text as spaces, so it never wraps onto a second line.
  painter.drawText(rect, static_cast<int>(alignment | Qt::TextSingleLine), elided);
}

QString plain(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

void FeedbackCardPainter::paintBrandMark(QPainter& painter, const QRectF& frame) {
  painter.save();
  painter.translate(frame.topLeft());
  // After the translation and scale, one design unit is a hundredth of the frame, so the shapes
  // below are given in 0–100 coordinates.
  painter.scale(frame.width() / 100, frame.height() / 100);
  const QColor color = toQColor(FeedbackCardLayout::glyph);

  // A tall rounded bar on the left.
  QPainterPath bar;
  bar.addRoundedRect(QRectF(6, 12, 16, 76), 8, 8);
  // A band curving round to the right, open towards the right.
  const QPointF centre(62, 50);
  constexpr double outer = 32;
  constexpr double inner = 18;
  QPainterPath band;
  // Angles are in degrees, counter-clockwise from three o'clock. The outer arc runs 280° from 40°
  // to 320°, and the inner arc runs back from 320° to 40°. This leaves an 80° gap centred on the
  // right.
  band.arcMoveTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), 40);
  band.arcTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), 40, 280);
  band.arcTo(QRectF(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner), 320, -280);
  band.closeSubpath();
  // A short rounded bar inside the band's opening.
  QPainterPath stub;
  stub.addRoundedRect(QRectF(66, 43, 26, 14), 7, 7);

  // Each shape is copied so its fill rule can be set without altering the paths above.
  for (const auto* path : {&bar, &band, &stub}) {
    QPainterPath shape = *path;
    shape.setFillRule(Qt::WindingFill);
    painter.fillPath(shape, color);
  }
  // Undoes the translation and scale, so the caller's painter is unchanged.
  painter.restore();
}

std::vector<FeedbackCardPainter::Text> FeedbackCardPainter::texts(
    const FeedbackOverlayContent& content, const QPaintDevice* device) {
  const auto layout = content.layout();
  const auto& presentation = content.presentation;
  const QColor textColour = toQColor(FeedbackCardLayout::text);
  std::vector<Text> result;

  // The text column: the state, shrunk to fit down to three quarters of its size, with the
  // elapsed time below it.
  const QString stateText = plain(presentation.text);
  // Measured at the full state size; stateFontSizeFitting picks the final size from this width.
  const double naturalWidth =
      QFontMetricsF(systemFont(FeedbackCardLayout::stateFontSize, QFont::Medium, device), device)
          .horizontalAdvance(stateText);
  const QFont stateFont =
      systemFont(layout.stateFontSizeFitting(naturalWidth), QFont::Medium, device);
  std::optional<QFont> elapsedFont;
  std::optional<double> elapsedHeight;
  if (presentation.elapsedText) {
    elapsedFont = monospacedFont(FeedbackCardLayout::elapsedFontSize, QFont::Medium, device);
    elapsedHeight = QFontMetricsF(*elapsedFont, device).height();
  }
  // Line heights come from the real fonts, so the layout places the lines for this device.
  // elapsedHeight is empty when there is no elapsed text.
  const auto lines = layout.textLines(QFontMetricsF(stateFont, device).height(), elapsedHeight);
  result.push_back(
      {stateText, toQRect(lines.state), stateFont, textColour, Qt::AlignLeft | Qt::AlignVCenter});
  // Added only when the layout placed an elapsed line and a font was made for it.
  if (lines.elapsed && elapsedFont) {
    result.push_back({plain(*presentation.elapsedText), toQRect(*lines.elapsed), *elapsedFont,
                      toQColor(FeedbackCardLayout::elapsedText), Qt::AlignLeft | Qt::AlignVCenter});
  }

  // A longer key name than "fn" is set smaller until it fits inside the cap's border.
  const QString keyCap = QString::fromStdString(content.keyCapText);
  QFont keyCapFont = systemFont(FeedbackCardLayout::keyCapFontSize, QFont::Normal, device);
  // The room left is the cap's width minus four border widths. Example: a 40-wide cap with border
  // 1 leaves 36, so a name measuring 45 is set at keyCapFontSize × 36 / 45, i.e. 80 %.
  const double room = layout.keyCap.width - 4 * FeedbackCardLayout::keyCapBorderWidth;
  const double keyCapWidth = QFontMetricsF(keyCapFont, device).horizontalAdvance(keyCap);
  if (keyCapWidth > room) {
    keyCapFont =
        systemFont(FeedbackCardLayout::keyCapFontSize * room / keyCapWidth, QFont::Normal, device);
  }
  result.push_back({keyCap, toQRect(layout.keyCap), keyCapFont, textColour, Qt::AlignCenter});

  // Needs both a band in the layout and text in the presentation. The notice is aligned to the
  // band's top.
  if (layout.noticeBand && presentation.notice) {
    result.push_back({plain(*presentation.notice), toQRect(*layout.noticeBand),
                      systemFont(FeedbackCardLayout::noticeFontSize, QFont::Medium, device),
                      textColour, Qt::AlignTop | Qt::AlignHCenter});
  }
  // Order: state, elapsed when present, key cap, notice when present.
  return result;
}

void FeedbackCardPainter::paint(QPainter& painter, const FeedbackOverlayContent& content) {
  const auto layout = content.layout();
  // Saving and restoring keeps the render hints, pens and brushes from leaking to the caller's
  // painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);

  // Card.
  const QRectF card = toQRect(layout.card);
  QPainterPath background;
  background.addRoundedRect(card, FeedbackCardLayout::cornerRadius,
                            FeedbackCardLayout::cornerRadius);
  painter.fillPath(background, toQColor(FeedbackCardLayout::background));
  strokeInside(painter, card, FeedbackCardLayout::cornerRadius, FeedbackCardLayout::borderWidth,
               toQColor(FeedbackCardLayout::border));

  paintBrandMark(painter, toQRect(layout.glyphFrame));
  // A temporary view draws the waveform at the content's level and phase into the layout's
  // waveform frame.
  FeedbackWaveformView(content.waveformLevel(), content.waveformPhase())
      .paint(painter, toQRect(layout.waveformDrawing));

  // Texts are measured against the painter's own device, so fonts match its dpi.
  for (const auto& text : texts(content, painter.device())) {
    drawLine(painter, text.frame, text.text, text.font, text.colour, text.alignment);
  }
  // The cap's border is stroked after its text.
  strokeInside(painter, toQRect(layout.keyCap), FeedbackCardLayout::keyCapCornerRadius,
               FeedbackCardLayout::keyCapBorderWidth, toQColor(FeedbackCardLayout::keyCapBorder));
  painter.restore();
}

QImage FeedbackCardPainter::render(const FeedbackOverlayContent& content, qreal devicePixelRatio) {
  const auto card = content.layout().card;
  // Rounded up so a fractional scaled size never crops the card. Example: 76 × 1.3 = 98.8 gives 99
  // rows.
  QImage image(static_cast<int>(std::ceil(card.width * devicePixelRatio)),
               static_cast<int>(std::ceil(card.height * devicePixelRatio)),
               QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter works in logical units, so paint() uses the same coordinates
  // at any ratio.
  image.setDevicePixelRatio(devicePixelRatio);
  // A new QImage's pixels are uninitialised. Clearing makes the area outside the rounded card
  // transparent.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paint(painter, content);
  // Ends painting before the image leaves this function, so no painter is still active on it.
  painter.end();
  return image;
}

}  // namespace quorvane
