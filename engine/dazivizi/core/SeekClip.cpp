#include "engine/dazivizi/core/SeekClip.h"

#include <cmath>

#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/utilities/SaturatingInteger.h"

namespace dazivizi {

namespace {

// seconds × 16000 in single precision, to the nearest sample, halves away from zero. A time
// that is not finite or lies beyond the 64-bit range is clamped (NaN to 0).
std::int64_t sampleIndexOf(float seconds) {
  return saturatingInteger(static_cast<double>(std::round(seconds * 16000.0f)));
}

}  // namespace

std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
  std::vector<std::int64_t> points;
  points.reserve(clipTimestamps.size() + 2);
  for (float seconds : clipTimestamps) points.push_back(sampleIndexOf(seconds));
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<SeekClip> clips;
  clips.reserve(points.size() / 2);
  for (std::size_t i = 0; i + 1 < points.size(); i += 2)
    clips.push_back({points[i], points[i + 1]});
  return clips;
}

}  // namespace dazivizi
