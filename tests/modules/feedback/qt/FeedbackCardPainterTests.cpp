/*
 * Renders feedback cards through FeedbackCardPainter and compares the pixels: the microphone level
 * changes the listening card but not the processing card, a notice adds a band below an unchanged
 * top row, long state text stays out of the key cap's area, and key cap text shrinks to fit its
 * border. The fixture's render fixes the phase, so images differ only by their presentation.
 * hasInk treats the rectangle's top-left pixel as plain background.
 */
#include "modules/feedback/qt/FeedbackCardPainter.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace quorvane {
namespace {

class CardPainterFixture : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtTestApplication(); }

  // The phase is passed in explicitly, so two renders can be compared pixel for pixel.
  static QImage render(FeedbackPresentation presentation, double phase) {
    return FeedbackCardPainter::render(FeedbackOverlayContent(std::move(presentation), phase));
  }

  // Whether anything but the plain card background lies in the rectangle.
  static bool hasInk(const QImage& image, const QRect& rect) {
    // The rectangle must start on plain card, because every other pixel is compared against this
    // one.
    const QRgb background = image.pixel(rect.left(), rect.top());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      for (int x = rect.left(); x <= rect.right(); ++x) {
        if (image.pixel(x, y) != background) return true;
      }
    }
    return false;
  }
};

TEST_F(CardPainterFixture, ProcessingIgnoresTheMicrophoneLevel) {
  const auto quiet =
      render(FeedbackPresentation("Processing", std::nullopt, 0.05, "Processing"), 2);
  const auto loud = render(FeedbackPresentation("Processing", std::nullopt, 0.95, "Processing"), 2);
  // At the same phase the level changes nothing for processing, yet changes the listening image.
  EXPECT_EQ(quiet, loud);
  const auto listeningQuiet =
      render(FeedbackPresentation("Listening", "00:01", 0.05, "Listening"), 2);
  const auto listeningLoud =
      render(FeedbackPresentation("Listening", "00:01", 0.95, "Listening"), 2);
  EXPECT_NE(listeningQuiet, listeningLoud);
}

TEST_F(CardPainterFixture, NoticeIsDrawnInItsBandBelowTheTopRow) {
  auto presentation = FeedbackPresentation("Listening", "00:01", 0, "Listening");
  const auto plain = render(presentation, 0);
  presentation.notice = "Hands-free unavailable";
  const auto withNotice = render(presentation, 0);
  EXPECT_EQ(plain.size(), QSize(360, 76));
  EXPECT_EQ(withNotice.size(), QSize(360, 100));
  // The band from rows 78 to 95 lies inside the 24 rows that the notice adds below the 76-high
  // card.
  EXPECT_TRUE(hasInk(withNotice, QRect(40, 78, 280, 18)));
  // Above the bottom corners, the top row is the same with or without the notice.
  EXPECT_EQ(withNotice.copy(0, 0, 360, 60), plain.copy(0, 0, 360, 60));
}

TEST_F(CardPainterFixture, LongStateTextStaysInItsColumn) {
  // Eighty wide glyphs are far wider than the text column, so the text must be clipped before it
  // reaches the key cap.
  const auto image = render(FeedbackPresentation(std::string(80, 'W'), std::nullopt, 0, "long"), 0);
  // Between the text column's end (289) and the key cap (304) only the card shows.
  EXPECT_FALSE(hasInk(image, QRect(291, 10, 11, 56)));
}

TEST_F(CardPainterFixture, TheKeyCapNamesTheRealKeyAndFitsInsideItsBorder) {
  const FeedbackPresentation listening("Listening", std::nullopt, 0, "Listening");
  // Content built with no key name gives a cap reading fn.
  const FeedbackOverlayContent fn(listening, 0);
  const FeedbackOverlayContent control(listening, 0, "Ctrl");
  // A 1 by 1 image only serves as the paint device for font metrics.
  const QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
  const auto capOf = [&](const FeedbackOverlayContent& content) {
    for (const auto& text : FeedbackCardPainter::texts(content, &image)) {
      // The cap is found by its exact frame; 21.5 + 33 / 2 = 38 puts it at the vertical centre of
      // the 76-high card.
      if (text.frame == QRectF(304, 21.5, 33, 33)) return text;
    }
    ADD_FAILURE() << "no key cap";
    return FeedbackCardPainter::Text{};
  };
  EXPECT_EQ(capOf(fn).text, "fn");
  const auto cap = capOf(control);
  EXPECT_EQ(cap.text, "Ctrl");
  // The allowance is the cap's 33 width less 6, with 0.01 of slack for fractional advances.
  EXPECT_LE(QFontMetricsF(cap.font, &image).horizontalAdvance(cap.text), 33 - 6 + 0.01)
      << "set smaller, never cut to \"C…\"";
}

}  // namespace
}  // namespace quorvane
