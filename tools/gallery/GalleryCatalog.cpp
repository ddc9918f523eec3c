/*
 * Gathers every gallery view into one catalog and renders views to images. makeViews builds the
 * overlay card views from FeedbackOverlayContent, then appends the editor, settings, app and
 * history views in that order. galleryViews builds this list once in a function-local static, so
 * findGalleryView can hand out pointers that stay valid for the whole program. renderGalleryView
 * paints one view into a transparent image scaled by a pixel ratio. writeGalleryPngs resolves the
 * requested names, or takes every view, and saves one PNG per view.
 */
#include "tools/gallery/GalleryCatalog.h"

#include <cmath>
#include <stdexcept>

#include <QString>

#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/qt/FeedbackCardPainter.h"
#include "modules/feedback/qt/FeedbackWaveformView.h"
#include "tools/gallery/AppGalleryViews.h"
#include "tools/gallery/EditorGalleryViews.h"
#include "tools/gallery/HistoryGalleryViews.h"
#include "tools/gallery/SettingsGalleryViews.h"

namespace quorvane::gallery {

namespace {

// A waveform phase that shows the bars at different heights.
constexpr double kSamplePhase = 1.3;

FeedbackPresentation state(const char* text, std::optional<std::string> elapsed = std::nullopt,
                           double level = 0) {
  // The text is passed as both the first and the last argument, so the two always match in these
  // views.
  return FeedbackPresentation(text, std::move(elapsed), level, text);
}

FeedbackPresentation withNotice(FeedbackPresentation presentation) {
  presentation.notice = "Hands-free unavailable";
  return presentation;
}

GalleryView card(std::string name, std::string description, FeedbackPresentation presentation,
                 double phase) {
  const FeedbackOverlayContent content(std::move(presentation), phase);
  // The canvas takes the card's laid-out size, truncated to whole pixels (212.6 becomes 212). The
  // content is kept by value both in the paint callback and in the view.
  const auto frame = content.layout().card;
  return GalleryView{std::move(name), std::move(description),
                     QSize(static_cast<int>(frame.width), static_cast<int>(frame.height)),
                     [content](QPainter& painter) { FeedbackCardPainter::paint(painter, content); },
                     content};
}

std::vector<GalleryView> makeViews() {
  std::vector<GalleryView> views{
      card("feedback-listening", "Overlay card while listening, with the microphone level",
           state("Listening", "00:07", 0.35), kSamplePhase),
      card("feedback-listening-silent", "Overlay card listening to silence, timeline paused",
           state("Listening", "00:00", 0), 0),
      card("feedback-listening-notice", "Overlay card listening, with the busy notice",
           withNotice(state("Listening", "01:12", 0.6)), kSamplePhase),
      card("feedback-processing", "Overlay card while processing",
           state("Processing", std::nullopt, 0.9), kSamplePhase),
      card("feedback-waiting-for-model",
           "Overlay card while the recording waits for the speech model's download",
           state("Awaiting model", std::nullopt, 0.9), kSamplePhase),
      card("feedback-inserted", "Overlay card after the text was inserted", state("Inserted"), 0),
      card("feedback-copied", "Overlay card after the text was copied", state("Copied"), 0),
      card("feedback-cancelled", "Overlay card after a cancel", state("Cancelled"), 0),
      card("feedback-failed", "Overlay card after a failure", state("Failed"), 0),
      card("feedback-busy", "Overlay card showing only the busy notice",
           withNotice(state("Dictation")), 0),
      GalleryView{"feedback-waveform", "The waveform alone, at its size on the card", QSize(67, 57),
                  [](QPainter& painter) {
                    // Drawn at the same 67×57 as the view's canvas, with the same level and phase
                    // as the listening card.
                    FeedbackWaveformView(0.35, kSamplePhase).paint(painter, QRectF(0, 0, 67, 57));
                  }},
  };
  for (auto& view : editorGalleryViews()) views.push_back(std::move(view));
  for (auto& view : settingsGalleryViews()) views.push_back(std::move(view));
  for (auto& view : appGalleryViews()) views.push_back(std::move(view));
  for (auto& view : historyGalleryViews()) views.push_back(std::move(view));
  return views;
}

}  // namespace

const std::vector<GalleryView>& galleryViews() {
  // Initialised once, on first use. Views therefore come from static storage, and no caller sees
  // the list rebuilt.
  static const std::vector<GalleryView> views = makeViews();
  return views;
}

// A linear search by exact name; the first match wins, and an unknown name gives nullptr.
const GalleryView* findGalleryView(std::string_view name) {
  for (const auto& view : galleryViews()) {
    if (view.name == name) return &view;
  }
  return nullptr;
}

QImage renderGalleryView(const GalleryView& view, qreal scale) {
  // The image is sized in device pixels by rounding up. For example, 67×57 at scale 1.5 gives
  // 100.5 and 85.5, so the image is 101×86.
  QImage image(static_cast<int>(std::ceil(view.size.width() * scale)),
               static_cast<int>(std::ceil(view.size.height() * scale)),
               QImage::Format_ARGB32_Premultiplied);
  // With the pixel ratio set, the paint callbacks keep drawing in logical units at their view's
  // size.
  image.setDevicePixelRatio(scale);
  // A new QImage holds undefined pixels, so it is cleared to transparent before painting.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  view.paint(painter);
  // Ending the painter finishes all drawing before the image is returned.
  painter.end();
  return image;
}

std::vector<std::filesystem::path> writeGalleryPngs(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names,
                                                    qreal scale) {
  std::vector<const GalleryView*> selected;
  // An empty name list selects every view.
  if (names.empty()) {
    for (const auto& view : galleryViews()) selected.push_back(&view);
  } else {
    // Every name is resolved before anything is written, so an unknown name throws without
    // creating the folder or any file. A name given twice is written and returned twice.
    for (const auto& name : names) {
      const auto* view = findGalleryView(name);
      if (!view) throw std::runtime_error("unknown view: " + name);
      selected.push_back(view);
    }
  }
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> written;
  for (const auto* view : selected) {
    const auto path = folder / (view->name + ".png");
    // A failed save throws, and files written before it stay on disk.
    if (!renderGalleryView(*view, scale).save(QString::fromStdString(path.string()), "PNG")) {
      throw std::runtime_error("could not write " + path.string());
    }
    written.push_back(path);
  }
  return written;
}

}  // namespace quorvane::gallery
