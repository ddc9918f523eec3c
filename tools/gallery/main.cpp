// quorvane_gallery: renders the application's views with sample models.
//
//   quorvane_gallery --list
//   quorvane_gallery [--out FOLDER] [--scale N] [NAME...]      PNGs (offscreen unless a platform
//                                                               is chosen with QT_QPA_PLATFORM)
//   quorvane_gallery --show NAME [--screenshot FILE]           a real window, e.g. under Xvfb

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "tools/gallery/GalleryCatalog.h"

namespace {

using quorvane::gallery::GalleryView;

class GalleryWindow final : public QWidget {
 public:
  explicit GalleryWindow(const GalleryView& view) : view_(view) {
    setWindowTitle(QString::fromStdString("Quorvane gallery: " + view.name));
    setFixedSize(view.size + QSize(2 * kMargin, 2 * kMargin));
  }

 protected:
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
               "       quorvane_gallery --show NAME [--screenshot FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  std::string out = "gallery";
  std::string show;
  std::string screenshot;
  double scale = 1;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--scale" && hasValue) {
      try {
        scale = std::stod(argv[++i]);
      } catch (const std::exception&) {
        scale = 0;
      }
      if (!(scale > 0 && scale <= 8)) {
        std::cerr << "quorvane_gallery: the scale must be a number above 0 and at most 8\n";
        return 2;
      }
    } else if (arg == "--show" && hasValue) {
      show = argv[++i];
    } else if (arg == "--screenshot" && hasValue) {
      screenshot = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      names.push_back(arg);
    } else {
      return usage();
    }
  }

  if (list) {
    for (const auto& view : quorvane::gallery::galleryViews()) {
      std::cout << view.name << "  " << view.size.width() << "x" << view.size.height() << "  "
                << view.description << "\n";
    }
    return 0;
  }

  // Writing PNGs needs no display.
  if (show.empty() && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  if (!show.empty()) {
    const auto* view = quorvane::gallery::findGalleryView(show);
    if (!view) {
      std::cerr << "quorvane_gallery: unknown view: " << show << "\n";
      return 1;
    }
    GalleryWindow window(*view);
    window.show();
    if (!screenshot.empty()) {
      QTimer::singleShot(200, &window, [&window, &screenshot] {
        const bool saved = window.grab().save(QString::fromStdString(screenshot), "PNG");
        if (!saved) std::cerr << "quorvane_gallery: could not write " << screenshot << "\n";
        QApplication::exit(saved ? 0 : 1);
      });
    }
    return QApplication::exec();
  }

  try {
    for (const auto& path : quorvane::gallery::writeGalleryPngs(out, names, scale)) {
      std::cout << path.string() << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "quorvane_gallery: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
