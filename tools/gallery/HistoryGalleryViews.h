#pragma once

#include <vector>

#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {

// The History window in its main states.
std::vector<GalleryView> historyGalleryViews();

}  // namespace quorvane::gallery
