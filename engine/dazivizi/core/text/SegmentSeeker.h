#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/DecodingResult.h"
#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/dazivizi/core/WordTiming.h"
#include "engine/dazivizi/core/text/WhisperTokenizer.h"
#include "platform/ml/MultiArray.h"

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

  // The window's segments with their words timed from the decoder's alignment weights (one row
  // per token of the window, one column per 0.02 s frame); times are seconds of the whole input.
  virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments,
      const platform::ml::MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
      std::int64_t seek, std::int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp,
      const DecodingOptions& options, const TranscriptionTimings& timings) const = 0;
};

// A path through the alignment matrix: matrix rows (tokens) and columns (frames), ascending.
struct AlignmentPath {
  std::vector<std::int64_t> textIndices;
  std::vector<std::int64_t> timeIndices;
  friend bool operator==(const AlignmentPath&, const AlignmentPath&) = default;
};

// The warping's trace, (rows + 1) × (columns + 1) codes: 0 diagonal, 1 up, 2 left, -1 unset.
struct TraceMatrix {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::int8_t> codes;
  std::int8_t at(std::int64_t row, std::int64_t column) const {
    return codes[static_cast<std::size_t>(row * columns + column)];
  }
};

struct CostAndTrace {
  double cost;
  std::int8_t trace;
  friend bool operator==(const CostAndTrace&, const CostAndTrace&) = default;
};

struct WordDurationConstraints {
  float median;
  float maxDuration;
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

  // Throws VuvezurOrovo (segmentingFailed) for weights without a shape, or with fewer rows than
  // the window has tokens.
  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments,
      const platform::ml::MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
      std::int64_t seek, std::int64_t segmentSize,
      std::string_view prependPunctuations = Constants::defaultPrependPunctuations,
      std::string_view appendPunctuations = Constants::defaultAppendPunctuations,
      float lastSpeechTimestamp = 0, const DecodingOptions& options = {},
      const TranscriptionTimings& timings = {}) const override;

  // Words with times relative to the window, from the warping path and the tokenizer's words;
  // empty for fewer than two words. A missing log-probability counts as 0; a matrix whose rows
  // do not match the tokens is refused (segmentingFailed).
  virtual std::vector<WordTiming> findAlignment(
      const std::vector<std::int64_t>& wordTokenIds,
      const platform::ml::MultiArray& alignmentWeights, const std::vector<float>& tokenLogProbs,
      const WhisperTokenizer& tokenizer, const TranscriptionTimings* timings = nullptr) const;
  // The cheapest path through the negated weights. Throws segmentingFailed unless the matrix has
  // exactly two dimensions.
  virtual AlignmentPath dynamicTimeWarping(const platform::ml::MultiArray& matrix) const;
  // Strict comparisons: ties the first two tests leave (and NaN) go left.
  virtual CostAndTrace minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                       double matrixValue) const;
  // From the bottom-right cell to the top-left one. A code other than 0, 1 or 2 on the way is
  // refused (segmentingFailed).
  virtual AlignmentPath backtrace(const TraceMatrix& trace) const;
  // Leading punctuation joins the following word, trailing punctuation the preceding one; bare
  // punctuation that found no neighbour is dropped.
  virtual std::vector<WordTiming> mergePunctuations(
      const std::vector<WordTiming>& alignment,
      std::string_view prepended = Constants::defaultPrependPunctuations,
      std::string_view appended = Constants::defaultAppendPunctuations) const;
  // The upper median of the positive durations capped at 0.7 s, and twice that.
  virtual WordDurationConstraints calculateWordDurationConstraints(
      const std::vector<WordTiming>& alignment) const;
  virtual std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(
      const std::vector<WordTiming>& alignment, float maxDuration) const;
  // Hands the words out to the segments by their text tokens and pulls the boundaries together.
  virtual std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
      const std::vector<TranscriptionSegment>& segments,
      const std::vector<WordTiming>& mergedAlignment, std::int64_t seek, float lastSpeechTimestamp,
      float constrainedMedianDuration, float maxDuration, const WhisperTokenizer& tokenizer) const;
};

}  // namespace dazivizi
