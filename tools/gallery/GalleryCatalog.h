#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QSize>

#include "modules/feedback/FeedbackOverlayContent.h"

namespace quorvane::gallery {

// One view drawn with a sample model. Every view the application shows has entries here.
struct GalleryView {
  std::string name;  // also the PNG's file name, without ".png"
  std::string description;
  QSize size;  // in logical pixels
  std::function<void(QPainter&)> paint;
  // For the overlay card's states: the card drawn.
  std::optional<FeedbackOverlayContent> card = std::nullopt;
};

const std::vector<GalleryView>& galleryViews();
const GalleryView* findGalleryView(std::string_view name);

// The view on a transparent image of its size times `scale`.
QImage renderGalleryView(const GalleryView& view, qreal scale = 1);

// Writes "<name>.png" of each named view (all views when `names` is empty) into `folder`, which
// is created when missing, and returns the files written. Throws std::runtime_error naming the
// view or file when a name is unknown or a file cannot be written.
std::vector<std::filesystem::path> writeGalleryPngs(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names = {},
                                                    qreal scale = 1);

}  // namespace quorvane::gallery
