#pragma once

#include <vector>

#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {

// The tray menu in the main states of a dictation, and the tray icons.
std::vector<GalleryView> appGalleryViews();

}  // namespace quorvane::gallery
