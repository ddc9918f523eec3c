/*
 * Tests the gallery tool, which writes catalogued views as PNGs, by loading what it wrote and
 * checking the pixels against the feedback card's own layout, painter texts and waveform geometry.
 * A global environment starts one offscreen QApplication for all tests. The fixture gives each
 * test a temporary folder named by process id and test name, and empties it before and after. The
 * main test walks every expected card state through three pixel checks: texts match a reference
 * drawn alone, colours sit where the layout puts them, and elements neither overlap nor leave
 * stray ink. Further tests cover the bare waveform canvas, scaling, distinct states, an unknown
 * view name and the standalone executable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include "modules/feedback/FeedbackCardLayout.h"
#include "modules/feedback/FeedbackWaveformGeometry.h"
#include "modules/feedback/qt/FeedbackCardPainter.h"
#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {
namespace {

// Views are drawn without a display. The application is destroyed after the last test, while
// Qt's own globals are still alive.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt picks its platform when QApplication is constructed, so this must come first; the last
    // argument overwrites any value inherited from the shell.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps references to argc and argv, so they are members that live as long as app_
  // rather than locals of SetUp.
  int argc_ = 1;
  char name_[14] = "gallery_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation so it is in place before any test runs; googletest takes
// ownership and deletes it.
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class GalleryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps concurrent runs and separate tests from sharing a folder.
    folder = std::filesystem::temp_directory_path() /
             ("quorvane-gallery-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first means a file left by an earlier run with the same process id cannot satisfy a
    // check.
    std::filesystem::remove_all(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
};

QColor colourOf(const FeedbackColor& colour) {
  return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                          static_cast<float>(colour.blue));
}

QRectF rectOf(const FeedbackRect& rect) {
  return {rect.x, rect.y, rect.width, rect.height};
}

// The largest difference of one channel, alpha included.
int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
}

// Mixes each channel linearly and rounds, e.g. under 20, over 220 at opacity 0.25 gives lround(15
// + 55) = 70; alpha is not mixed and the result is opaque.
QColor blend(const QColor& under, const QColor& over, double opacity) {
  const auto mix = [&](int a, int b) {
    return static_cast<int>(std::lround(a * (1 - opacity) + b * opacity));
  };
  return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()),
                mix(under.blue(), over.blue()));
}

// The pixel that lies wholly inside `point`'s neighbourhood of one pixel.
QColor pixelAt(const QImage& image, double x, double y) {
  // Flooring picks the pixel containing the point, e.g. (12.7, 3.2) reads pixel (12, 3).
  return image.pixelColor(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

// Inside the card's border, where the background shows unless something is drawn there.
QRect interior(const QImage& image) {
  // On a 360-pixel-wide card this leaves columns 2 to 357.
  constexpr int border = 2;
  return QRect(border, border, image.width() - 2 * border, image.height() - 2 * border);
}

// In one of the squares that hold the card's rounded corners.
bool inCorner(const QImage& image, int x, int y) {
  // A pixel counts only when it is within the radius of both a vertical and a horizontal edge, so
  // the straight edges between corners are still checked.
  const int radius = static_cast<int>(std::ceil(FeedbackCardLayout::cornerRadius));
  return (x < radius || x >= image.width() - radius) &&
         (y < radius || y >= image.height() - radius);
}

// What one gallery view must show; an absent elapsed or notice means that text must not appear,
// and a notice also makes the card taller.
struct ExpectedCard {
  const char* name;
  const char* state;
  std::optional<std::string> elapsed;
  std::optional<std::string> notice;
};
const std::string kBusy = "Hands-free unavailable";
// Each name is both the catalogue's view name and the PNG's file stem.
const ExpectedCard kCards[] = {
    {"feedback-listening", "Listening", "00:07", std::nullopt},
    {"feedback-listening-silent", "Listening", "00:00", std::nullopt},
    {"feedback-listening-notice", "Listening", "01:12", kBusy},
    {"feedback-processing", "Processing", std::nullopt, std::nullopt},
    {"feedback-inserted", "Inserted", std::nullopt, std::nullopt},
    {"feedback-copied", "Copied", std::nullopt, std::nullopt},
    {"feedback-cancelled", "Cancelled", std::nullopt, std::nullopt},
    {"feedback-failed", "Failed", std::nullopt, std::nullopt},
    {"feedback-busy", "Dictation", std::nullopt, kBusy},
};

// Each text is in its frame, whole and legible: the frame on the card holds exactly what the text
// alone, drawn there on the card's background, gives, so nothing is missing, cut short, covered
// or drawn over it.
void expectTextsInTheirFrames(const QImage& image, const FeedbackOverlayContent& content,
                              std::set<std::string>& seen) {
  const QColor background = colourOf(FeedbackCardLayout::background);
  // The reference has the card's size and background but none of its other elements, so any
  // difference inside a frame comes from something other than the text.
  QImage reference(image.size(), QImage::Format_ARGB32_Premultiplied);
  reference.fill(background);
  const auto texts = FeedbackCardPainter::texts(content, &reference);
  for (const auto& text : texts) {
    seen.insert(text.text.toStdString());
    QPainter painter(&reference);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(text.font);
    // The elapsed time has its own colour; every other text takes the card's.
    const bool elapsed = content.presentation.elapsedText &&
                         text.text.toStdString() == *content.presentation.elapsedText;
    painter.setPen(colourOf(elapsed ? FeedbackCardLayout::elapsedText : FeedbackCardLayout::text));
    // Single-line drawing keeps the reference from wrapping a text that the painter would keep on
    // one line.
    painter.drawText(text.frame, static_cast<int>(text.alignment | Qt::TextSingleLine), text.text);
  }
  // Both images are converted to the same unpremultiplied format so pixelColor compares like with
  // like.
  const QImage drawn = image.convertToFormat(QImage::Format_ARGB32);
  const QImage expected = reference.convertToFormat(QImage::Format_ARGB32);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.text.toStdString());
    // The key cap's own border and the card's border are not part of the text.
    QRect region = text.frame.toAlignedRect() & interior(image);
    // The fn frame covers the key cap, so it is inset by 4 pixels on each side to leave the cap's
    // border out.
    if (text.text == "fn") region = text.frame.toRect().adjusted(4, 4, -4, -4);
    int ink = 0;
    int wrong = 0;
    for (int y = region.top(); y <= region.bottom(); ++y) {
      for (int x = region.left(); x <= region.right(); ++x) {
        if (inCorner(image, x, y)) continue;
        const QColor want = expected.pixelColor(x, y);
        // Ink counts pixels the text alone clearly changes, with a margin of 40 per channel; wrong
        // allows only 2, for rounding.
        if (distance(want, background) > 40) ++ink;
        if (distance(drawn.pixelColor(x, y), want) > 2) ++wrong;
      }
    }
    // At least eight inked pixels per character, e.g. "Copied" needs more than 48.
    EXPECT_GT(ink, 8 * text.text.size()) << "too little of the text to read";
    EXPECT_EQ(wrong, 0) << "pixels that differ from the text alone";
  }
}

// The card's own colours where they belong.
void expectColoursAtTheirPlaces(const QImage& image, const FeedbackOverlayContent& content) {
  const auto layout = content.layout();
  const QColor background = colourOf(FeedbackCardLayout::background);
  const int middle = image.width() / 2;
  // y = 8 is near the top of the card, inside the border but above the drawn elements.
  EXPECT_LE(distance(image.pixelColor(middle, 8), background), 1) << "card background";
  for (const QPoint edge : {QPoint(middle, 0), QPoint(middle, image.height() - 1),
                            QPoint(0, image.height() / 2), QPoint(image.width() - 1, 38)}) {
    EXPECT_LE(distance(image.pixelColor(edge), colourOf(FeedbackCardLayout::border)), 2)
        << "card border at " << edge.x() << "," << edge.y();
  }
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "outside the rounded corner";

  // The glyph's tall bar, its middle in the 100-point design square at (14, 50).
  const auto glyph = rectOf(layout.glyphFrame);
  EXPECT_LE(
      distance(pixelAt(image, glyph.x() + 0.14 * glyph.width(), glyph.y() + 0.5 * glyph.height()),
               colourOf(FeedbackCardLayout::glyph)),
      2)
      << "product glyph";

  const auto drawing = rectOf(layout.waveformDrawing);
  // Recomputing the bars with the content's own level and phase gives the exact positions the
  // painter used.
  const auto bars = FeedbackWaveformGeometry::bars(
      drawing.width(), drawing.height(), content.waveformLevel(), content.waveformPhase());
  // Nine bars are required because each is matched to its own entry in the colour table.
  ASSERT_EQ(bars.size(), 9u);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& bar = bars[i];
    const double x = drawing.x() + bar.rect.x + bar.rect.width / 2;
    const QColor colour = colourOf(FeedbackWaveformGeometry::colors[i]);
    EXPECT_LE(distance(pixelAt(image, x, drawing.y() + bar.rect.y + bar.rect.height / 2), colour),
              2)
        << "bar";
    // The reflection is the bar's colour laid over the background at the reflection opacity; the
    // tolerance of 3 covers the rounding in blend.
    EXPECT_LE(
        distance(pixelAt(image, x, drawing.y() + bar.reflection.y + bar.reflection.height / 2),
                 blend(background, colour, FeedbackWaveformGeometry::reflectionOpacity)),
        3)
        << "reflection";
  }

  // The key cap's border, half-way along its top edge.
  const auto keyCap = rectOf(layout.keyCap);
  // Adding 0.75 to the top edge and flooring lands on the cap's first pixel row.
  EXPECT_LE(distance(pixelAt(image, keyCap.center().x(), keyCap.y() + 0.75),
                     colourOf(FeedbackCardLayout::keyCapBorder)),
            2)
      << "key cap border";
}

// The elements keep apart, and nothing is drawn outside them.
void expectNothingOverlaps(const QImage& image, const FeedbackOverlayContent& content) {
  const auto layout = content.layout();
  std::vector<std::pair<std::string, QRectF>> elements = {
      {"glyph", rectOf(layout.glyphFrame)},
      {"waveform", rectOf(layout.waveformDrawing)},
      {"key cap", rectOf(layout.keyCap)},
  };
  for (const auto& text : FeedbackCardPainter::texts(content, &image)) {
    // The fn label is drawn on the key cap, which is already an element, and would otherwise count
    // as overlapping it.
    if (text.text != "fn") elements.emplace_back(text.text.toStdString(), text.frame);
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    for (std::size_t j = i + 1; j < elements.size(); ++j) {
      EXPECT_FALSE(elements[i].second.intersects(elements[j].second))
          << elements[i].first << " and " << elements[j].first;
    }
  }
  const QColor background = colourOf(FeedbackCardLayout::background);
  int stray = 0;
  const QRect inside = interior(image);
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const bool inElement = std::any_of(elements.begin(), elements.end(), [&](const auto& e) {
        // Each element is widened by one pixel to admit antialiased edges, and the pixel's centre
        // is what is tested.
        return e.second.adjusted(-1, -1, 1, 1).contains(QPointF(x + 0.5, y + 0.5));
      });
      // Corners are skipped because their pixels belong to the rounded border, not the background.
      if (!inElement && !inCorner(image, x, y) &&
          distance(image.pixelColor(x, y), background) > 1) {
        ++stray;
      }
    }
  }
  EXPECT_EQ(stray, 0) << "pixels drawn outside every element";
}

TEST_F(GalleryFixture, EveryCardStateShowsItsTextsColoursAndElementsApart) {
  // Writes every catalogued view; the count shows none was skipped.
  const auto written = writeGalleryPngs(folder);
  ASSERT_EQ(written.size(), galleryViews().size());
  for (const auto& expected : kCards) {
    SCOPED_TRACE(expected.name);
    const auto* view = findGalleryView(expected.name);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->card.has_value());
    const auto& content = *view->card;

    // What the user sees is the PNG.
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString((folder / expected.name).string() + ".png")));
    // All cards are 360 wide; a notice raises the height from 76 to 100.
    EXPECT_EQ(image.size(), QSize(360, expected.notice ? 100 : 76));

    std::set<std::string> texts;
    expectTextsInTheirFrames(image, content, texts);
    std::set<std::string> wanted = {expected.state, "fn"};
    if (expected.elapsed) wanted.insert(*expected.elapsed);
    if (expected.notice) wanted.insert(*expected.notice);
    // Comparing sets requires every wanted text to be drawn and no other text, though a text drawn
    // twice counts once.
    EXPECT_EQ(texts, wanted);
    expectColoursAtTheirPlaces(image, content);
    expectNothingOverlaps(image, content);
  }
}

TEST_F(GalleryFixture, WaveformIsDrawnOnATransparentCanvas) {
  // Rendered in memory without writing a file.
  const auto image = renderGalleryView(*findGalleryView("feedback-waveform"));
  EXPECT_EQ(image.size(), QSize(67, 57));
  // A transparent corner shows the waveform view has no card behind it.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  int ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ink += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  // More than 200 of the 67 × 57 = 3819 pixels must carry ink.
  EXPECT_GT(ink, 200);
}

TEST_F(GalleryFixture, ScaleMultipliesThePixelSize) {
  const auto written = writeGalleryPngs(folder, {"feedback-listening-notice"}, 2);
  ASSERT_EQ(written.size(), 1u);
  QImage image(QString::fromStdString(written[0].string()));
  // Scale 2 doubles the 360 × 100 notice card in both directions.
  EXPECT_EQ(image.size(), QSize(720, 200));
}

TEST_F(GalleryFixture, DistinctStatesLookDistinct) {
  const auto listening = renderGalleryView(*findGalleryView("feedback-listening"));
  const auto processing = renderGalleryView(*findGalleryView("feedback-processing"));
  const auto inserted = renderGalleryView(*findGalleryView("feedback-inserted"));
  // QImage equality compares pixels, so differing states must render differently.
  EXPECT_NE(listening, processing);
  EXPECT_NE(processing, inserted);
}

TEST_F(GalleryFixture, UnknownViewIsAClearError) {
  try {
    writeGalleryPngs(folder, {"feedback-nonsense"});
    // Reached only when nothing was thrown; an exception of another type escapes the catch and
    // googletest reports it.
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unknown view: feedback-nonsense");
  }
}

TEST_F(GalleryFixture, ExecutableWritesThePngs) {
  QProcess process;
  auto environment = QProcessEnvironment::systemEnvironment();
  // Set explicitly so the child process draws without a display whatever environment it inherits.
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(environment);
  process.start(QV_GALLERY_EXECUTABLE,
                {"--out", QString::fromStdString(folder.string()), "feedback-failed"});
  // Waits at most 60 seconds; on a non-zero exit the child's standard error is shown.
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  QImage image(QString::fromStdString((folder / "feedback-failed.png").string()));
  EXPECT_EQ(image.size(), QSize(360, 76));
}

}  // namespace
}  // namespace quorvane::gallery
