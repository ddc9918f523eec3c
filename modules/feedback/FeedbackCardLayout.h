#pragma once

#include <optional>

#include "modules/feedback/FeedbackGeometry.h"
#include "modules/feedback/FeedbackOverlayLayout.h"

namespace quorvane {

// Where everything on the overlay card goes, in card coordinates (origin at the card's top left),
// and the card's fixed appearance. The painter only measures texts and draws into these frames.
struct FeedbackCardLayout {
  // Appearance.
  static constexpr double cornerRadius = 13;
  static constexpr double borderWidth = 1.5;
  static constexpr double keyCapCornerRadius = 6;
  static constexpr double keyCapBorderWidth = 1.5;
  static constexpr double stateFontSize = 17;
  static constexpr double stateMinimumScale = 0.75;
  static constexpr double elapsedFontSize = 10;
  static constexpr double keyCapFontSize = 17;
  static constexpr double noticeFontSize = 11;
  static constexpr double textLineSpacing = 3;
  static constexpr double waveformDrawingOffset = 7;
  static constexpr FeedbackColor background{0.085, 0.09, 0.078};
  static constexpr FeedbackColor border{0.34, 0.36, 0.28};
  static constexpr FeedbackColor text{0.81, 0.83, 0.75};
  static constexpr FeedbackColor elapsedText{0.63, 0.65, 0.58};
  static constexpr FeedbackColor keyCapBorder{0.26, 0.29, 0.22};
  static constexpr FeedbackColor glyph{0.94, 0.45, 0.28};

  // Frames.
  FeedbackRect card;
  FeedbackRect topRow;
  FeedbackRect glyphFrame;
  // The waveform's layout frame, and where it is drawn (7 pt lower).
  FeedbackRect waveformFrame;
  FeedbackRect waveformDrawing;
  FeedbackRect textColumn;
  FeedbackRect keyCap;
  std::optional<FeedbackRect> noticeBand;

  static FeedbackCardLayout make(bool hasNotice);

  // The state line and, when there is one, the elapsed line: stacked 3 pt apart and centred
  // vertically as a block in the text column.
  struct TextLines {
    FeedbackRect state;
    std::optional<FeedbackRect> elapsed;
  };
  TextLines textLines(double stateLineHeight, std::optional<double> elapsedLineHeight) const;

  // The state text's font size: 17 pt, shrunk to fit the column down to 0.75 of it, given the
  // width the text takes at 17 pt. What still does not fit is truncated at its end.
  double stateFontSizeFitting(double naturalWidth) const;
};

}  // namespace quorvane
