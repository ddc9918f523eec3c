#pragma once

#include <vector>

#include "tools/gallery/GalleryCatalog.h"

namespace quorvane::gallery {

// The dictionary and snippet editors and their sheets, in their main states.
std::vector<GalleryView> editorGalleryViews();

}  // namespace quorvane::gallery
