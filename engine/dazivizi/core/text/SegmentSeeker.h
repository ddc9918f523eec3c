#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/DecodingResult.h"
#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/text/WhisperTokenizer.h"

namespace dazivizi {

// The segmentation stage: cuts a decoded window into timed segments and says where the next
// window starts.
class SegmentSeeking {
 public:
  virtual ~SegmentSeeking() = default;

  // The next seek (samples, never before `currentSeek`) and the window's segments in time
  // order, or none when the window is skipped as silence.
  virtual std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
  findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                           std::int64_t allSegmentsCount, std::int64_t currentSeek,
                           std::int64_t segmentSize, std::int64_t sampleRate,
                           std::int64_t timeToken, std::int64_t specialToken,
                           const WhisperTokenizer& tokenizer) const = 0;
};

// Cuts at every pair of consecutive timestamp tokens; the window's last closing timestamp
// decides how far the seek moves (the audio after it is decoded again with the next window).
// Holds no state, so one object serves concurrent transcriptions.
class SegmentSeeker : public SegmentSeeking {
 public:
  // Throws VuvezurOrovo (segmentingFailed) for a result whose log-probabilities do not match
  // its tokens, a sample rate that is not positive, or a seek that leaves the integer range.
  std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
  findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                           std::int64_t allSegmentsCount, std::int64_t currentSeek,
                           std::int64_t segmentSize, std::int64_t sampleRate,
                           std::int64_t timeToken, std::int64_t specialToken,
                           const WhisperTokenizer& tokenizer) const override;
};

}  // namespace dazivizi
