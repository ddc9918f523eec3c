/*
 * Lays the top row out left to right (padding, glyph, waveform, text column, key cap), each fixed
 * element centred vertically in the 76 pt row and the text column taking the width left over; a
 * notice adds a band below the row. textLines and stateFontSizeFitting then place and size the
 * text inside that column.
 */
#include "modules/feedback/FeedbackCardLayout.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

constexpr double kRowHeight = 76;
constexpr double kHorizontalPadding = 23;
constexpr double kSpacing = 15;
constexpr FeedbackSize kGlyph{31, 31};
constexpr FeedbackSize kWaveform{67, 57};
constexpr FeedbackSize kKeyCap{33, 33};

double centredTop(double height) {
  // A 31 pt glyph gets top (76 − 31) / 2 = 22.5.
  return (kRowHeight - height) / 2;
}

}  // namespace

FeedbackCardLayout FeedbackCardLayout::make(bool hasNotice) {
  FeedbackCardLayout layout;
  const double width = FeedbackOverlayLayout::width;
  layout.card = {0, 0, width, FeedbackOverlayLayout::height(hasNotice)};
  layout.topRow = {0, 0, width, kRowHeight};

  double x = kHorizontalPadding;
  layout.glyphFrame = {x, centredTop(kGlyph.height), kGlyph.width, kGlyph.height};
  x += kGlyph.width + kSpacing;
  layout.waveformFrame = {x, centredTop(kWaveform.height), kWaveform.width, kWaveform.height};
  layout.waveformDrawing = layout.waveformFrame;
  layout.waveformDrawing.y += waveformDrawingOffset;
  x += kWaveform.width + kSpacing;
  // The text column takes whatever the fixed children and the padding leave.
  const double fixed =
      kGlyph.width + kWaveform.width + kKeyCap.width + 3 * kSpacing + 2 * kHorizontalPadding;
  // The fixed parts take 31 + 67 + 33 + 3·15 + 2·23 = 222 pt; on a narrower card the column clamps
  // to 0 and the key cap moves right of the card.
  const double textWidth = std::max(0.0, width - fixed);
  layout.textColumn = {x, 0, textWidth, kRowHeight};
  x += textWidth + kSpacing;
  layout.keyCap = {x, centredTop(kKeyCap.height), kKeyCap.width, kKeyCap.height};

  if (hasNotice) {
    // The band fills the card below the top row, however tall the overlay layout makes it.
    layout.noticeBand = FeedbackRect{0, kRowHeight, width, layout.card.height - kRowHeight};
  }
  return layout;
}

FeedbackCardLayout::TextLines FeedbackCardLayout::textLines(
    double stateLineHeight, std::optional<double> elapsedLineHeight) const {
  const double block =
      stateLineHeight + (elapsedLineHeight ? textLineSpacing + *elapsedLineHeight : 0.0);
  // A 20 pt state line with a 12 pt elapsed line forms a 35 pt block, placed 20.5 pt down the 76
  // pt column.
  const double top = textColumn.y + (textColumn.height - block) / 2;
  TextLines lines;
  lines.state = {textColumn.x, top, textColumn.width, stateLineHeight};
  if (elapsedLineHeight) {
    lines.elapsed = FeedbackRect{textColumn.x, top + stateLineHeight + textLineSpacing,
                                 textColumn.width, *elapsedLineHeight};
  }
  return lines;
}

double FeedbackCardLayout::stateFontSizeFitting(double naturalWidth) const {
  // Widths that fit, and NaN, keep 17 pt; 200 pt of text in a 160 pt column scales by 0.8 to 13.6
  // pt, and 400 pt clamps to 0.75, giving 12.75 pt.
  if (!(naturalWidth > textColumn.width)) return stateFontSize;
  const double scale = std::max(stateMinimumScale, textColumn.width / naturalWidth);
  return stateFontSize * scale;
}

}  // namespace quorvane
