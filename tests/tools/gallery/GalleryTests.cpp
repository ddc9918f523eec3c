#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {
namespace {

// Views are drawn without a display. The application is destroyed after the last test, while
// Qt's own globals are still alive.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[14] = "gallery_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class GalleryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("quorvane-gallery-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
};

// Opaque pixels of several colours: the card, its border, bars and text were drawn.
void expectDrawnCard(const QImage& image, const std::string& name) {
  std::set<QRgb> colours;
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) == 255) ++opaque;
      colours.insert(pixel);
    }
  }
  EXPECT_GT(opaque, image.width() * image.height() * 9 / 10) << name;
  EXPECT_GT(colours.size(), 20u) << name;
}

struct ExpectedCard {
  const char* name;
  int height;
};
constexpr ExpectedCard kCards[] = {
    {"feedback-listening", 76},
    {"feedback-listening-silent", 76},
    {"feedback-listening-notice", 100},
    {"feedback-processing", 76},
    {"feedback-inserted", 76},
    {"feedback-copied", 76},
    {"feedback-cancelled", 76},
    {"feedback-failed", 76},
    {"feedback-busy", 100},
};

TEST_F(GalleryFixture, WritesEveryCardStateAtItsSize) {
  const auto written = writeGalleryPngs(folder);
  ASSERT_EQ(written.size(), galleryViews().size());
  for (const auto& card : kCards) {
    const auto path = folder / (std::string(card.name) + ".png");
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(path.string()))) << card.name;
    EXPECT_EQ(image.width(), 360) << card.name;
    EXPECT_EQ(image.height(), card.height) << card.name;
    expectDrawnCard(image, card.name);
  }
}

TEST_F(GalleryFixture, WaveformIsDrawnOnATransparentCanvas) {
  const auto image = renderGalleryView(*findGalleryView("feedback-waveform"));
  EXPECT_EQ(image.size(), QSize(67, 57));
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  int ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ink += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  EXPECT_GT(ink, 200);
}

TEST_F(GalleryFixture, ScaleMultipliesThePixelSize) {
  const auto written = writeGalleryPngs(folder, {"feedback-listening-notice"}, 2);
  ASSERT_EQ(written.size(), 1u);
  QImage image(QString::fromStdString(written[0].string()));
  EXPECT_EQ(image.size(), QSize(720, 200));
}

TEST_F(GalleryFixture, DistinctStatesLookDistinct) {
  const auto listening = renderGalleryView(*findGalleryView("feedback-listening"));
  const auto processing = renderGalleryView(*findGalleryView("feedback-processing"));
  const auto inserted = renderGalleryView(*findGalleryView("feedback-inserted"));
  EXPECT_NE(listening, processing);
  EXPECT_NE(processing, inserted);
}

TEST_F(GalleryFixture, UnknownViewIsAClearError) {
  try {
    writeGalleryPngs(folder, {"feedback-nonsense"});
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unknown view: feedback-nonsense");
  }
}

TEST_F(GalleryFixture, ExecutableWritesThePngs) {
  QProcess process;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(environment);
  process.start(QV_GALLERY_EXECUTABLE,
                {"--out", QString::fromStdString(folder.string()), "feedback-failed"});
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  QImage image(QString::fromStdString((folder / "feedback-failed.png").string()));
  EXPECT_EQ(image.size(), QSize(360, 76));
}

}  // namespace
}  // namespace quorvane::gallery
