// quorvane_gallery: renders the application's views with sample models.
//
//   quorvane_gallery --list
//   quorvane_gallery [--out FOLDER] [--scale N] [NAME...]      PNGs (offscreen unless a platform
//                                                               is chosen with QT_QPA_PLATFORM)
//   quorvane_gallery --show NAME [--screenshot FILE]           a real window, e.g. under Xvfb
//   quorvane_gallery --overlay STATE [--position P] [--screenshot FILE]
//                                                               the live overlay panel, driven
//                                                               by its controller, on the screen

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "modules/feedback/qt/LiveFeedbackOverlay.h"
#include "platform/qt/QtMainExecutor.h"
#include "tools/gallery/GalleryCatalog.h"

namespace {

using quorvane::gallery::GalleryView;

// Shows one gallery view in a real window inside a fixed grey margin, for screenshots under a real
// or virtual display.
class GalleryWindow final : public QWidget {
 public:
  // Keeps only a reference, so the view must outlive the window.
  explicit GalleryWindow(const GalleryView& view) : view_(view) {
    setWindowTitle(QString::fromStdString("Quorvane gallery: " + view.name));
    // Adds kMargin on every side; a 960×600 view gives a 1008×648 window.
    setFixedSize(view.size + QSize(2 * kMargin, 2 * kMargin));
  }

 protected:
  // Every paint event calls the view's paint function again. Translating first puts the view's
  // origin inside the margin.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(236, 236, 232));
    painter.translate(kMargin, kMargin);
    view_.paint(painter);
  }

 private:
  static constexpr int kMargin = 24;
  const GalleryView& view_;
};

int usage() {
  std::cerr << "usage: quorvane_gallery --list\n"
               "       quorvane_gallery [--out FOLDER] [--scale N] [NAME...]\n"
               "       quorvane_gallery --show NAME [--screenshot FILE]\n"
               "       quorvane_gallery --overlay STATE [--position bottom|raised|high]"
               " [--screenshot FILE]\n"
               "         STATE: listening, listening-notice, processing, inserted, copied,"
               " cancelled, failed, busy\n";
  // The same exit code that main uses for a bad scale or position.
  return 2;
}

using quorvane::DictationFeedbackController;
using State = DictationFeedbackController::State;

// Drives the live controller into `state`; false for an unknown state.
bool enterOverlayState(DictationFeedbackController& controller, const std::string& state) {
  // listening-notice first enters listening with a level, then puts the busy notice on top of it.
  if (state == "listening" || state == "listening-notice") {
    controller.show(State::listening(7));
    controller.updateLevel(0.35);
    if (state == "listening-notice") controller.showBusy();
  } else if (state == "processing") {
    controller.show(State::processing());
  } else if (state == "inserted") {
    controller.show(State::inserted());
  } else if (state == "copied") {
    controller.show(State::copied());
  } else if (state == "cancelled") {
    controller.show(State::cancelled());
  } else if (state == "failed") {
    controller.show(State::failed());
  } else if (state == "busy") {
    controller.showBusy();
  } else {
    return false;
  }
  return true;
}

// Returns 1 before the event loop starts when the state is unknown. Otherwise it returns the event
// loop's result, which the screenshot timer sets to 0 or 1.
int runOverlay(const std::string& state, quorvane::FeedbackPosition position,
               const std::string& screenshot) {
  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto controller = quorvane::makeDictationFeedbackController(executor, position, false);
  if (!enterOverlayState(*controller, state)) {
    std::cerr << "quorvane_gallery: unknown overlay state: " << state << "\n";
    return 1;
  }
  // A listening overlay gets a moving level and a running clock, as during dictation.
  QTimer levels;
  QTimer seconds;
  const auto started = std::chrono::steady_clock::now();
  // Timers run only for the two listening states: the level changes every 20 ms and the clock
  // every second.
  if (state.starts_with("listening")) {
    QObject::connect(&levels, &QTimer::timeout, [&controller, started] {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Each sine lies between -1 and 1, so the level stays between 0 and 0.1.
      controller->updateLevel(0.05 + 0.05 * std::sin(t * 5) * std::sin(t * 1.7));
    });
    QObject::connect(&seconds, &QTimer::timeout, [&controller, started] {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Shows listening again with the elapsed seconds added, which advances the displayed clock.
      controller->show(State::listening(7 + t));
    });
    levels.start(20);
    seconds.start(1000);
  }
  if (!screenshot.empty()) {
    // After 600 ms, grabWindow(0) captures the whole primary screen, not just the panel. With no
    // screen or a failed save the loop exits with 1.
    QTimer::singleShot(600, [&screenshot] {
      QScreen* screen = QGuiApplication::primaryScreen();
      const bool saved =
          screen && screen->grabWindow(0).save(QString::fromStdString(screenshot), "PNG");
      if (!saved) std::cerr << "quorvane_gallery: could not write " << screenshot << "\n";
      QApplication::exit(saved ? 0 : 1);
    });
  }
  // The timers and the controller are locals that the callbacks use by reference; they live until
  // this function returns.
  const int result = QApplication::exec();
  controller->hide();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  std::string out = "gallery";
  std::string show;
  std::string overlay;
  auto position = quorvane::FeedbackPosition::bottom;
  std::string screenshot;
  double scale = 1;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to usage().
    const bool hasValue = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--scale" && hasValue) {
      try {
        scale = std::stod(argv[++i]);
      } catch (const std::exception&) {
        // An unparsable scale becomes 0, so the range check below rejects it.
        scale = 0;
      }
      // Written in negated form so that NaN, which fails every comparison, is rejected too.
      if (!(scale > 0 && scale <= 8)) {
        std::cerr << "quorvane_gallery: the scale must be a number above 0 and at most 8\n";
        return 2;
      }
    } else if (arg == "--show" && hasValue) {
      show = argv[++i];
    } else if (arg == "--overlay" && hasValue) {
      overlay = argv[++i];
    } else if (arg == "--position" && hasValue) {
      const auto parsed = quorvane::feedbackPosition(argv[++i]);
      if (!parsed) {
        std::cerr << "quorvane_gallery: the position is bottom, raised or high\n";
        return 2;
      }
      position = *parsed;
    } else if (arg == "--screenshot" && hasValue) {
      screenshot = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      names.push_back(arg);
    } else {
      return usage();
    }
  }

  // --list wins over every other option and returns before any QApplication exists.
  if (list) {
    for (const auto& view : quorvane::gallery::galleryViews()) {
      std::cout << view.name << "  " << view.size.width() << "x" << view.size.height() << "  "
                << view.description << "\n";
    }
    return 0;
  }

  // Writing PNGs needs no display.
  const bool onScreen = !show.empty() || !overlay.empty();
  // Must run before QApplication is constructed, and never overrides a platform the caller chose.
  if (!onScreen && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  // When both --overlay and --show are given, the overlay wins.
  if (!overlay.empty()) return runOverlay(overlay, position, screenshot);

  if (!show.empty()) {
    const auto* view = quorvane::gallery::findGalleryView(show);
    if (!view) {
      std::cerr << "quorvane_gallery: unknown view: " << show << "\n";
      return 1;
    }
    GalleryWindow window(*view);
    window.show();
    if (!screenshot.empty()) {
      // After 200 ms, grab() captures only this window, margin included, and exits with 0 or 1
      // depending on the save.
      QTimer::singleShot(200, &window, [&window, &screenshot] {
        const bool saved = window.grab().save(QString::fromStdString(screenshot), "PNG");
        if (!saved) std::cerr << "quorvane_gallery: could not write " << screenshot << "\n";
        QApplication::exit(saved ? 0 : 1);
      });
    }
    return QApplication::exec();
  }

  try {
    // writeGalleryPngs throws on an unknown name or an unwritable file. Otherwise every written
    // path is printed, one per line.
    for (const auto& path : quorvane::gallery::writeGalleryPngs(out, names, scale)) {
      std::cout << path.string() << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "quorvane_gallery: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
