#pragma once

#include <vector>

#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {

// The Settings window on each of its sections, in their main states, and its delete-all
// confirmation.
std::vector<GalleryView> settingsGalleryViews();

}  // namespace quorvane::gallery
