/*
 * Checks the feedback overlay's pure geometry with fixed numbers. It covers the waveform bar
 * heights, rectangles, colours and animation gate; the card's sub-frames, text centring and font
 * shrinking; the waveform level, phase and accessibility text that overlay content derives from a
 * presentation; when the timeline animates; and where the panel sits on a screen and how it
 * resizes. Each expected value is worked out by hand from the card's constants, so changing a
 * constant means changing these numbers too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/feedback/FeedbackCardLayout.h"
#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/FeedbackPanelGeometry.h"
#include "modules/feedback/FeedbackWaveformGeometry.h"

namespace quorvane {
namespace {

// Used as an invalid level and phase input.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares a rectangle field by field within a tolerance, because the frames come from
// floating-point arithmetic.
void expectRect(const FeedbackRect& actual, const FeedbackRect& expected, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.width, expected.width, tolerance);
  EXPECT_NEAR(actual.height, expected.height, tolerance);
}

TEST(WaveformGeometryTest, SilentOrInvalidLevelsGiveTheStillMinimum) {
  // Zero, negative and non-finite levels all give nine bars at the 0.035 floor, whatever the
  // phase, including an infinite one.
  for (double level : {0.0, -0.5, std::nan(""), kInf, -kInf}) {
    for (double phase : {0.0, 1.3, 1e6, kInf}) {
      const auto heights = FeedbackWaveformGeometry::heights(level, phase);
      ASSERT_EQ(heights.size(), 9u);
      for (double h : heights) EXPECT_DOUBLE_EQ(h, 0.035) << level << " " << phase;
    }
  }
}

TEST(WaveformGeometryTest, HeightsStayInRangeAndFollowTheAmplitude) {
  // Each level's bound is the 0.035 floor plus 0.42 to 1.1 times the amplitude, capped at 1.
  // Levels of 1/12 and above already reach full amplitude. The 0.025 case is bounded as amplitude
  // √0.3, which is √(12 × 0.025), so its ceiling stays well below 1.
  const struct {
    double level;
    double low;
    double high;
  } cases[] = {
      {1.0 / 12, 0.455, 1.0},
      {0.5, 0.455, 1.0},
      {7.0, 0.455, 1.0},
      {0.025, 0.035 + std::sqrt(0.3) * 0.42, 0.035 + std::sqrt(0.3) * 1.1},
  };
  for (const auto& c : cases) {
    // Phase is swept in 0.05 steps to cover many points of the sine pattern.
    for (double phase = 0; phase < 3; phase += 0.05) {
      for (double h : FeedbackWaveformGeometry::heights(c.level, phase)) {
        EXPECT_GE(h, c.low - 1e-12) << c.level;
        EXPECT_LE(h, c.high + 1e-12) << c.level;
      }
    }
  }
  // Full amplitude caps a bar at 1 where sin² reaches about 0.8015: bar 2 at phase 0.
  const auto full = FeedbackWaveformGeometry::heights(1, 0);
  // At phase 0, bar 0 sees sin² = 0 and sits at 0.035 + 0.42. Bar 1's sine argument of 0.83 keeps
  // it below the cap.
  EXPECT_DOUBLE_EQ(full[0], 0.455);
  EXPECT_DOUBLE_EQ(full[2], 1.0);
  EXPECT_NEAR(full[1], 0.035 + 0.42 + 0.68 * std::pow(std::sin(0.83), 2), 1e-12);
}

TEST(WaveformGeometryTest, LayerMovesThePatternLikeAPhaseShift) {
  for (int layer : {1, 2, -3}) {
    // Layer n with its phase lowered by 0.125·n must equal layer 0 at the original phase, so each
    // layer step adds 0.125 to the phase.
    const auto shifted = FeedbackWaveformGeometry::heights(0.04, 0.7 - 0.125 * layer, layer);
    const auto base = FeedbackWaveformGeometry::heights(0.04, 0.7);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(shifted[i], base[i], 1e-12);
  }
  // A NaN phase is treated as phase 0.
  EXPECT_EQ(FeedbackWaveformGeometry::heights(0.3, std::nan("")),
            FeedbackWaveformGeometry::heights(0.3, 0));
}

TEST(WaveformGeometryTest, AnimatesOnlyWhenVisibleActiveAndMotionAllowed) {
  int trueCount = 0;
  for (bool visible : {false, true}) {
    for (bool reduced : {false, true}) {
      for (bool active : {false, true}) {
        const bool animate = FeedbackWaveformGeometry::shouldAnimate(visible, reduced, active);
        trueCount += animate;
        EXPECT_EQ(animate, visible && !reduced && active);
      }
    }
  }
  // Exactly one of the eight flag combinations animates.
  EXPECT_EQ(trueCount, 1);
}

TEST(WaveformGeometryTest, BarsOnTheCardFrame) {
  const auto bars = FeedbackWaveformGeometry::bars(67, 57, 1, 0);
  ASSERT_EQ(bars.size(), 9u);
  // Baseline of a 57-pt canvas. The tallest bar is 2 pt shorter than this, giving 24.79.
  const double baseline = 26.79;
  // Each of the nine bars owns a 67/9 ≈ 7.444-pt slot. 2.1222 is half the slot minus half the
  // 3.2-pt bar, which centres the bar in slot 0.
  const double slot = 67.0 / 9;
  const auto fractions = FeedbackWaveformGeometry::heights(1, 0);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    // Bars never shrink below 3 pt.
    const double height = std::max(3.0, fractions[i] * 24.79);
    expectRect(bars[i].rect, {2.1222 + slot * i, baseline - height, 3.2, height}, 1e-3);
    // The reflection repeats the bar's height starting 3 pt under the baseline. For the tallest
    // bar its bottom is 26.79 + 3 + 24.79 = 54.58.
    expectRect(bars[i].reflection, {2.1222 + slot * i, baseline + 3, 3.2, height}, 1e-3);
    EXPECT_LE(bars[i].reflection.bottom(), 54.58 + 1e-9);
    // The corner radius is half the 3.2-pt width, so the bar ends are fully rounded.
    EXPECT_DOUBLE_EQ(bars[i].cornerRadius, 1.6);
    EXPECT_EQ(bars[i].color, FeedbackWaveformGeometry::colors[i]);
  }
  // The tallest bar is 2 pt less than the baseline height.
  EXPECT_NEAR(bars[2].rect.height, 24.79, 1e-9);
  EXPECT_EQ(FeedbackWaveformGeometry::colors.front(), (FeedbackColor{0.98, 0.39, 0.26}));
  EXPECT_EQ(FeedbackWaveformGeometry::colors.back(), (FeedbackColor{0.39, 0.48, 0.98}));
}

TEST(WaveformGeometryTest, SilentAndShortCanvasesDrawThreePointBars) {
  // A silent level, a 4-pt canvas and a zero-height canvas all clamp every bar and reflection to
  // the 3-pt minimum.
  for (const auto& [height, level] : {std::pair{57.0, 0.0}, std::pair{4.0, 1.0}, {0.0, 1.0}}) {
    for (const auto& bar : FeedbackWaveformGeometry::bars(67, height, level, 0)) {
      EXPECT_DOUBLE_EQ(bar.rect.height, 3);
      EXPECT_DOUBLE_EQ(bar.reflection.height, 3);
    }
  }
}

TEST(CardLayoutTest, FramesMatchTheCardGeometry) {
  const struct {
    const char* name;
    // A pointer to member picks which layout rectangle each case checks.
    FeedbackRect FeedbackCardLayout::*frame;
    FeedbackRect expected;
  } cases[] = {
      {"card", &FeedbackCardLayout::card, {0, 0, 360, 76}},
      {"top row", &FeedbackCardLayout::topRow, {0, 0, 360, 76}},
      {"glyph", &FeedbackCardLayout::glyphFrame, {23, 22.5, 31, 31}},
      {"waveform", &FeedbackCardLayout::waveformFrame, {69, 9.5, 67, 57}},
      {"waveform drawn", &FeedbackCardLayout::waveformDrawing, {69, 16.5, 67, 57}},
      {"text column", &FeedbackCardLayout::textColumn, {151, 0, 138, 76}},
      {"key cap", &FeedbackCardLayout::keyCap, {304, 21.5, 33, 33}},
  };
  // make(false) builds the layout without a notice band. Note that the drawn waveform sits 7 pt
  // lower than its frame.
  const auto layout = FeedbackCardLayout::make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRect(layout.*c.frame, c.expected);
  }
  EXPECT_FALSE(layout.noticeBand.has_value());
  // The waveform's baseline lies 43.29 below the card's top edge.
  EXPECT_NEAR(
      layout.waveformDrawing.y + FeedbackWaveformGeometry::baseline(layout.waveformDrawing.height),
      43.29, 1e-9);
}

TEST(CardLayoutTest, NoticeAddsABandBelowAnUnchangedTopRow) {
  const auto plain = FeedbackCardLayout::make(false);
  const auto withNotice = FeedbackCardLayout::make(true);
  // The notice adds 24 pt of height, while the top row and key cap keep their 76-pt geometry.
  expectRect(withNotice.card, {0, 0, 360, 100});
  expectRect(withNotice.topRow, plain.topRow);
  expectRect(withNotice.keyCap, plain.keyCap);
  ASSERT_TRUE(withNotice.noticeBand.has_value());
  expectRect(*withNotice.noticeBand, {0, 76, 360, 24});
  // FeedbackOverlayLayout agrees: a fixed width, and a height of 76 or 100.
  EXPECT_EQ(FeedbackOverlayLayout::width, 360);
  EXPECT_EQ(FeedbackOverlayLayout::height(false), 76);
  EXPECT_EQ(FeedbackOverlayLayout::height(true), 100);
}

TEST(CardLayoutTest, TextLinesAreCentredAsABlock) {
  const auto layout = FeedbackCardLayout::make(false);
  // A lone 20-pt line is centred in the 76-pt card: (76 − 20) / 2 = 28.
  const auto single = layout.textLines(20, std::nullopt);
  expectRect(single.state, {151, 28, 138, 20});
  EXPECT_FALSE(single.elapsed.has_value());

  // Two lines make a 35-pt block (20 + 3-pt gap + 12) that starts at (76 − 35) / 2 = 20.5, so the
  // elapsed line begins at 20.5 + 20 + 3 = 43.5.
  const auto both = layout.textLines(20, 12);
  expectRect(both.state, {151, 20.5, 138, 20});
  ASSERT_TRUE(both.elapsed.has_value());
  expectRect(*both.elapsed, {151, 43.5, 138, 12});
}

TEST(CardLayoutTest, StateTextShrinksToThreeQuartersAtMost) {
  const auto layout = FeedbackCardLayout::make(false);
  // Text that fits the 138-pt column keeps 17 pt. Wider text scales by 138 / width, for example
  // 138 / 172.5 = 0.8, and never goes below 0.75 × 17 = 12.75.
  EXPECT_DOUBLE_EQ(layout.stateFontSizeFitting(90), 17);
  EXPECT_DOUBLE_EQ(layout.stateFontSizeFitting(138), 17);
  EXPECT_DOUBLE_EQ(layout.stateFontSizeFitting(172.5), 17 * 0.8);
  EXPECT_DOUBLE_EQ(layout.stateFontSizeFitting(500), 12.75);
}

TEST(OverlayContentTest, ProcessingDrawsAFixedLevelAtAReducedSpeed) {
  FeedbackPresentation processing("Processing", std::nullopt, 0.9, "Processing");
  FeedbackOverlayContent content(processing, 10);
  // Processing ignores its presentation level of 0.9 and draws 0.025, with a phase of 10 × 0.4 =
  // 4. Listening uses its own level and the raw time.
  EXPECT_DOUBLE_EQ(content.waveformLevel(), 0.025);
  EXPECT_DOUBLE_EQ(content.waveformPhase(), 4);

  FeedbackOverlayContent listening(FeedbackPresentation("Listening", "00:03", 0.6, "Listening"),
                                   10);
  EXPECT_DOUBLE_EQ(listening.waveformLevel(), 0.6);
  EXPECT_DOUBLE_EQ(listening.waveformPhase(), 10);
}

TEST(OverlayContentTest, AccessibilityTextJoinsLabelAndNotice) {
  FeedbackPresentation presentation("Listening", "00:00", 0, "Listening");
  // Without a notice the text is the label alone. A notice is appended after ". " and makes the
  // layout 100 pt tall.
  EXPECT_EQ(FeedbackOverlayContent(presentation, 0).accessibilityText(), "Listening");
  presentation.notice = "Hands-free unavailable";
  FeedbackOverlayContent withNotice(presentation, 0);
  EXPECT_EQ(withNotice.accessibilityText(), "Listening. Hands-free unavailable");
  EXPECT_TRUE(withNotice.hasNotice());
  EXPECT_EQ(withNotice.layout().card.height, 100);
}

TEST(OverlayTimelineTest, RunsOnlyForVisibleListeningOrProcessingWithMotion) {
  const struct {
    const char* text;
    bool visible;
    bool reduced;
    bool systemReduced;
    bool animate;
  } cases[] = {
      {"Listening", true, false, false, true},   {"Processing", true, false, false, true},
      {"Listening", false, false, false, false}, {"Listening", true, true, false, false},
      {"Listening", true, false, true, false},   {"Inserted", true, false, false, false},
      {"Copied", true, false, false, false},     {"Cancelled", true, false, false, false},
      {"Failed", true, false, false, false},     {"Dictation", true, false, false, false},
      {"listening", true, false, false, false},
  };
  // Only visible "Listening" or "Processing" text animates, and only when neither reduced-motion
  // flag is set. The match is case-sensitive, as the lowercase case shows.
  for (const auto& c : cases) {
    FeedbackPresentation presentation(c.text, std::nullopt, 0, c.text);
    const bool animate =
        FeedbackOverlayTimeline::shouldAnimate(presentation, c.visible, c.reduced, c.systemReduced);
    EXPECT_EQ(animate, c.animate) << c.text;
    if (!animate) {
      // A timeline that is not animating has phase 0 at any time.
      EXPECT_EQ(FeedbackOverlayTimeline::phase(animate, 1.8e9), 0);
    }
  }
  // An animating timeline's phase is the time measured from the offset 978307200, here 12.5.
  EXPECT_DOUBLE_EQ(FeedbackOverlayTimeline::phase(true, 978307200 + 12.5), 12.5);
}

TEST(PanelGeometryTest, PlacedCentredAboveTheVisibleBottom) {
  const struct {
    FeedbackRect visible;
    FeedbackPosition position;
    bool notice;
    FeedbackRect frame;
  } cases[] = {
      // A 1440 × 900 screen with an 80-pt dock at the bottom.
      {{0, 0, 1440, 820}, FeedbackPosition::bottom, false, {540, 712, 360, 76}},
      {{0, 0, 1440, 820}, FeedbackPosition::raised, false, {540, 648, 360, 76}},
      {{0, 0, 1440, 820}, FeedbackPosition::high, false, {540, 568, 360, 76}},
      {{0, 0, 1440, 820}, FeedbackPosition::bottom, true, {540, 688, 360, 100}},
      // A second screen to the right with a top panel of 24 pt.
      {{1440, 24, 1280, 720}, FeedbackPosition::bottom, false, {1440 + 460, 636, 360, 76}},
  };
  // Frames are centred horizontally: (1440 − 360) / 2 = 540. With y growing downward, bottom
  // leaves 32 pt below the panel (820 − 712 − 76), raised leaves 96 and high leaves 176. The
  // taller notice panel keeps the same 32-pt gap (820 − 688 − 100). The second screen adds its
  // origin: x = 1440 + 460 and y = 24 + 720 − 76 − 32 = 636.
  for (const auto& c : cases) {
    FeedbackPresentation presentation("Listening", "00:00", 0, "Listening");
    if (c.notice) presentation.notice = "Hands-free unavailable";
    const auto size = FeedbackPanelGeometry::size(presentation);
    const auto origin = FeedbackPanelGeometry::placedOrigin(c.visible, size, c.position);
    expectRect({origin.x, origin.y, size.width, size.height}, c.frame);
  }
}

TEST(PanelGeometryTest, ResizingKeepsTheBottomEdge) {
  FeedbackPresentation presentation("Listening", "00:00", 0, "Listening");
  const FeedbackRect frame{540, 712, 360, 76};
  // An unchanged size gives no frame, meaning no resize is needed.
  EXPECT_FALSE(FeedbackPanelGeometry::resizedFrame(frame, presentation).has_value());
  presentation.notice = "Hands-free unavailable";
  // Growing by 24 pt moves the origin up 24 pt, so the bottom edge stays at 788.
  const auto grown = FeedbackPanelGeometry::resizedFrame(frame, presentation);
  ASSERT_TRUE(grown.has_value());
  expectRect(*grown, {540, 688, 360, 100});
  presentation.notice.reset();
  // Removing the notice restores the original frame, again with its bottom at 788.
  const auto shrunk = FeedbackPanelGeometry::resizedFrame(*grown, presentation);
  ASSERT_TRUE(shrunk.has_value());
  expectRect(*shrunk, frame);
}

}  // namespace
}  // namespace quorvane
