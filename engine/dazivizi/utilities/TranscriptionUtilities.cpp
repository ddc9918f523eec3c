/*
 * Reshapes transcription results: prints segments as lines, moves a segment to its place in the
 * whole audio, merges the results of several windows into one, and finds where two word lists stop
 * agreeing. `updateSegmentTimings` turns seconds into a sample count at 16 kHz for the seek and
 * adds seconds to every other time. `mergeTranscriptionResults` builds the text from the results
 * or the confirmed words, and takes segments, language and timings from the non-null results only.
 * `findLongestDifferentSuffix` is defined through `findLongestCommonPrefix`, so the two always
 * split the second list at the same point.
 */
#include "engine/dazivizi/utilities/TranscriptionUtilities.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/utilities/EngineExtensions.h"
#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi {

namespace {

// Samples per second; `seek` counts samples, not seconds.
constexpr float kSampleRate = 16000.0f;

}  // namespace

std::vector<std::string> TranscriptionUtilities::formatSegments(
    const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& segment : segments) {
    if (withTimestamps) {
      lines.push_back(fmt::format("[{} --> {}] {}", Logging::formatTimestamp(segment.start),
                                  Logging::formatTimestamp(segment.end), segment.text));
    } else {
      lines.push_back(segment.text);
    }
  }
  return lines;
}

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(
    const TranscriptionSegment& segment, float seekTime) {
  TranscriptionSegment shifted = segment;
  // Example: a seek time of 30 s adds 480000 samples to `seek` and moves a start of 2.0 to 32.0.
  // The cast truncates toward zero, so 0.00001 s (0.16 samples) moves the seek by 0.
  const float samples = seekTime * kSampleRate;
  if (std::isfinite(samples) && std::fabs(samples) < 9.2e18f) {
    shifted.seek += static_cast<std::int64_t>(samples);
  }
  shifted.start += seekTime;
  shifted.end += seekTime;
  // Word times move with the segment; a segment without a word list stays without one.
  if (shifted.words) {
    for (auto& word : *shifted.words) {
      word.start += seekTime;
      word.end += seekTime;
    }
  }
  return shifted;
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::string text;
  if (confirmedWords) {
    // Words are joined with nothing between them, so any spacing must already be in each word's
    // text.
    for (const auto& word : *confirmedWords) text += word.word;
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The separator goes in for every position after the first, null results included.
      if (i > 0) text += " ";
      if (results[i]) text += results[i]->text();
    }
  }
  std::vector<std::shared_ptr<TranscriptionResult>> present;
  // Everything below uses only the non-null results, in their order.
  for (const auto& result : results) {
    if (result) present.push_back(result);
  }
  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionTimings> timings;
  for (std::size_t r = 0; r < present.size(); ++r) {
    const auto ownSegments = present[r]->segments();
    for (std::size_t s = 0; s < ownSegments.size(); ++s) {
      TranscriptionSegment segment = ownSegments[s];
      // The id is the result's position among the non-null ones plus the segment's position in it:
      // with two results, the second result's first segment gets 1.
      segment.id = static_cast<std::int64_t>(r + s);
      segments.push_back(std::move(segment));
    }
    timings.push_back(present[r]->timings());
  }
  const std::string language =
      present.empty() ? std::string(Constants::defaultLanguageCode) : present.front()->language();

  // Folds one field over all timings in order, starting from the first; with no timings every
  // field is 0.
  const auto aggregate = [&](double TranscriptionTimings::*field, auto combine) {
    if (timings.empty()) return 0.0;
    double value = timings.front().*field;
    for (std::size_t i = 1; i < timings.size(); ++i) value = combine(value, timings[i].*field);
    return value;
  };
  const auto smallest = [](double a, double b) { return std::min(a, b); };
  const auto largest = [](double a, double b) { return std::max(a, b); };
  const auto sum = [](double a, double b) { return a + b; };
  TranscriptionTimings merged;
  // Start and first-token times take the earliest value across results.
  merged.pipelineStart = aggregate(&TranscriptionTimings::pipelineStart, smallest);
  merged.firstTokenTime = aggregate(&TranscriptionTimings::firstTokenTime, smallest);
  // Load times take the largest value, not the sum.
  for (auto field : {&TranscriptionTimings::modelLoading, &TranscriptionTimings::prewarmLoadTime,
                     &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::decoderLoadTime,
                     &TranscriptionTimings::tokenizerLoadTime}) {
    merged.*field = aggregate(field, largest);
  }
  merged.encoderSpecializationTime = 0;
  merged.decoderSpecializationTime = 0;
  // Stage durations and run counts are summed over all results.
  for (auto field : {&TranscriptionTimings::inputAudioSeconds,
                     &TranscriptionTimings::audioLoading,
                     &TranscriptionTimings::audioProcessing,
                     &TranscriptionTimings::logmels,
                     &TranscriptionTimings::encoding,
                     &TranscriptionTimings::prefill,
                     &TranscriptionTimings::decodingInit,
                     &TranscriptionTimings::decodingLoop,
                     &TranscriptionTimings::decodingPredictions,
                     &TranscriptionTimings::decodingFiltering,
                     &TranscriptionTimings::decodingSampling,
                     &TranscriptionTimings::decodingFallback,
                     &TranscriptionTimings::decodingWindowing,
                     &TranscriptionTimings::decodingKvCaching,
                     &TranscriptionTimings::decodingWordTimestamps,
                     &TranscriptionTimings::decodingNonPrediction,
                     &TranscriptionTimings::totalAudioProcessingRuns,
                     &TranscriptionTimings::totalLogmelRuns,
                     &TranscriptionTimings::totalEncodingRuns,
                     &TranscriptionTimings::totalDecodingLoops,
                     &TranscriptionTimings::totalKVUpdateRuns,
                     &TranscriptionTimings::totalTimestampAlignmentRuns,
                     &TranscriptionTimings::totalDecodingFallbacks,
                     &TranscriptionTimings::totalDecodingWindows}) {
    merged.*field = aggregate(field, sum);
  }
  double latestEnd = 0;
  double fullSum = 0;
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const double end = timings[i].pipelineStart + timings[i].fullPipeline;
    latestEnd = i == 0 ? end : std::max(latestEnd, end);
    fullSum += timings[i].fullPipeline;
  }
  // The span from the earliest start to the latest end, capped by the summed durations.
  // Overlapping runs 0–5 s and 3–7 s give min(7, 9) = 7; separate runs 0–2 s and 10–12 s give
  // min(12, 4) = 4.
  merged.fullPipeline = timings.empty() ? 0 : std::min(latestEnd - merged.pipelineStart, fullSum);
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), language,
                                               merged, std::nullopt);
}

std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(
    const std::vector<WordTiming>& words1, const std::vector<WordTiming>& words2) {
  std::vector<WordTiming> prefix;
  // Stops at the first word whose normalized text differs or at the end of the shorter list; the
  // kept entries come from `words2`, with its timings.
  for (std::size_t i = 0; i < words1.size() && i < words2.size(); ++i) {
    if (normalized(words1[i].word) != normalized(words2[i].word)) break;
    prefix.push_back(words2[i]);
  }
  return prefix;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(
    const std::vector<WordTiming>& words1, const std::vector<WordTiming>& words2) {
  // Example: "a b c" against "a b d e" share 2 words, leaving "d e". When `words2` is a prefix of
  // `words1` the result is empty.
  const std::size_t common = findLongestCommonPrefix(words1, words2).size();
  return {words2.begin() + static_cast<std::ptrdiff_t>(common), words2.end()};
}

}  // namespace dazivizi
