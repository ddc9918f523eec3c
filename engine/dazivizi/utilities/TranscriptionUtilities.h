#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/TranscriptionResult.h"
#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/WordTiming.h"

namespace dazivizi {

// Stateless helpers on transcription results.
struct TranscriptionUtilities {
  TranscriptionUtilities() = delete;

  // One line per segment: "[start --> end] " (two decimals) and the text as stored, or the text
  // alone.
  static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                 bool withTimestamps = true);
  // A copy moved `seekTime` seconds later: seek by whole samples, times and word times by the
  // seconds. A seek time whose sample offset is not a finite integer moves the seek by nothing.
  static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment,
                                                   float seekTime);
  // One result of several: texts joined by spaces (or the confirmed words run together),
  // segments renumbered by result and position, the first language, timings aggregated.
  static std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
      const std::vector<std::shared_ptr<TranscriptionResult>>& results,
      const std::optional<std::vector<WordTiming>>& confirmedWords);
  // The second list's words while both lists agree word for word (as normalized text).
  static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& words1,
                                                         const std::vector<WordTiming>& words2);
  // The second list after that common prefix.
  static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& words1,
                                                            const std::vector<WordTiming>& words2);
};

// The same operations as free functions; each only forwards to TranscriptionUtilities.
inline std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                               bool withTimestamps = true) {
  return TranscriptionUtilities::formatSegments(segments, withTimestamps);
}
inline TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment,
                                                 float seekTime) {
  return TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
}
inline std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}
inline std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& words1,
                                                       const std::vector<WordTiming>& words2) {
  return TranscriptionUtilities::findLongestCommonPrefix(words1, words2);
}
inline std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& words1,
                                                          const std::vector<WordTiming>& words2) {
  return TranscriptionUtilities::findLongestDifferentSuffix(words1, words2);
}

}  // namespace dazivizi
