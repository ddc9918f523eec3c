// The word-timing half of the segment seeker: alignment by dynamic time warping, words from the
// tokenizer, punctuation merged into its neighbours, and word times handed to the segments.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "engine/deriviz-core/MLMultiArrayExtensions.h"

namespace dazivizi {

namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

// One alignment column per 0.02 s, so a time index of 50 maps to 1.0 s.
constexpr float kSecondsPerTimeToken = 0.02f;
// Used for the last end time only when the path is empty: 1500 × 0.02 s gives 30 s.
constexpr std::int64_t kDefaultFrameCount = 1500;
// Upper bound for the median word duration; the maximum duration is always twice the capped
// median, so at most 1.4 s.
constexpr float kMedianCap = 0.7f;
// Seconds a first or last word may reach past its segment's edge before the word, not the segment,
// is moved.
constexpr float kSegmentTolerance = 0.5f;
// Full-width marks are listed beside the ASCII ones, and a word is a sentence end only when its
// whole text equals one entry.
constexpr std::array<std::string_view, 6> kSentenceEndMarks = {".",      "\u3002", "!",
                                                               "\uFF01", "?",      "\uFF1F"};

bool isSentenceEnd(const std::string& word) {
  return std::find(kSentenceEndMarks.begin(), kSentenceEndMarks.end(), word) !=
         kSentenceEndMarks.end();
}

// Spaces and tabs only; line breaks stay.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when text is a contiguous substring of set, so "," matches a set such as ",.!"; a
// multi-character word matches only as a run inside the set.
bool occursIn(std::string_view text, std::string_view set) {
  return set.find(text) != std::string_view::npos;
}

// Looks only at the first byte, for the six ASCII whitespace characters; a leading multi-byte
// space does not count.
bool beginsWithWhitespace(const std::string& text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

void append(std::vector<std::int64_t>& to, const std::vector<std::int64_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The matrix's rows × columns values, row by row, whatever its strides; float16 rows are read
// straight from storage since the warping reads every cell of a full window.
std::vector<double> denseValues(const MultiArray& matrix, std::int64_t rows, std::int64_t columns) {
  if (matrix.dataType() != DataType::float16) return matrix.doubleValues();
  std::vector<double> values(static_cast<std::size_t>(rows * columns));
  const auto storage = matrix.storage<Half>();
  const auto& strides = matrix.strides();
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t rowStart = i * strides[0];
    for (std::int64_t j = 0; j < columns; ++j) {
      values[static_cast<std::size_t>(i * columns + j)] =
          storage[static_cast<std::size_t>(rowStart + j * strides[1])].toFloat();
    }
  }
  return values;
}

}  // namespace

// Adds the cell's value to each neighbour cost and returns the chosen sum with its trace code: 0
// diagonal, 1 up (previous row), 2 left (previous column). Diagonal is chosen only when strictly
// below both others, up likewise, otherwise left.
CostAndTrace SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                            double matrixValue) const {
  const double d = costDiagonal + matrixValue;
  const double u = costUp + matrixValue;
  const double l = costLeft + matrixValue;
  if (d < u && d < l) return {d, 0};
  if (u < d && u < l) return {u, 1};
  return {l, 2};
}

// Walks from the bottom-right cell to the origin by each cell's code, recording indices one less
// than the cost cell's, since the cost grid has an extra leading row and column.
AlignmentPath SegmentSeeker::backtrace(const TraceMatrix& trace) const {
  AlignmentPath path;
  std::int64_t i = trace.rows - 1;
  std::int64_t j = trace.columns - 1;
  // The walk ends only at (0,0); the border codes set in dynamicTimeWarping lead every walk there
  // along row 0 or column 0.
  while (i > 0 || j > 0) {
    if (i < 0 || j < 0) throw VuvezurOrovo::segmentingFailed("Invalid trace matrix");
    path.textIndices.push_back(i - 1);
    path.timeIndices.push_back(j - 1);
    switch (trace.at(i, j)) {
      case 0:
        --i;
        --j;
        break;
      case 1:
        --i;
        break;
      case 2:
        --j;
        break;
      default:
        throw VuvezurOrovo::segmentingFailed("Invalid trace matrix");
    }
  }
  // Steps are collected end-first, so reversing puts the path in time order.
  std::reverse(path.textIndices.begin(), path.textIndices.end());
  std::reverse(path.timeIndices.begin(), path.timeIndices.end());
  return path;
}

// Finds the path through the text × time matrix with the largest summed weight by minimising the
// sum of negated weights over diagonal, down and right steps.
AlignmentPath SegmentSeeker::dynamicTimeWarping(const MultiArray& matrix) const {
  const auto& shape = matrix.shape();
  if (shape.size() != 2) throw VuvezurOrovo::segmentingFailed("Invalid alignment matrix shape");
  const std::int64_t rows = shape[0];
  const std::int64_t columns = shape[1];
  const std::vector<double> weights = denseValues(matrix, rows, columns);

  // The cost grid is one row and one column larger than the matrix; row 0 and column 0 form a
  // border.
  const std::int64_t width = columns + 1;
  // Every cell starts at infinity except the origin, so any path must begin at (0,0); a 2 × 3
  // matrix gives a 3 × 4 grid.
  std::vector<double> cost(static_cast<std::size_t>((rows + 1) * width),
                           std::numeric_limits<double>::infinity());
  TraceMatrix trace{rows + 1, width, std::vector<std::int8_t>(cost.size(), -1)};
  cost[0] = 0;
  // Row 0 points left and column 0 points up, so the backtrace can reach the origin from any
  // border cell.
  for (std::int64_t j = 1; j <= columns; ++j) trace.codes[static_cast<std::size_t>(j)] = 2;
  for (std::int64_t i = 1; i <= rows; ++i) trace.codes[static_cast<std::size_t>(i * width)] = 1;

  // Row by row, so the cells above, above-left and left are final before each cell is computed.
  for (std::int64_t i = 1; i <= rows; ++i) {
    const double* weightRow = weights.data() + (i - 1) * columns;
    double* costRow = cost.data() + i * width;
    const double* previousRow = cost.data() + (i - 1) * width;
    std::int8_t* traceRow = trace.codes.data() + i * width;
    for (std::int64_t j = 1; j <= columns; ++j) {
      // The weight is negated so that the largest alignment weight gives the cheapest step.
      const auto [c, t] =
          minCostAndTrace(previousRow[j - 1], previousRow[j], costRow[j - 1], -weightRow[j - 1]);
      costRow[j] = c;
      traceRow[j] = t;
    }
  }
  return backtrace(trace);
}

// Turns the warping path into per-token start and end times and groups them by the tokenizer's
// words; a word's probability is exp of the mean log-probability of its tokens.
std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                     const MultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer,
                                                     const TranscriptionTimings*) const {
  const AlignmentPath path = dynamicTimeWarping(alignmentWeights);
  const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
  // Fewer than two words gives no timings at all.
  if (split.words.size() < 2) return {};

  // starts opens at 0 s; each change of text index adds one time as both the previous token's end
  // and the next token's start. Text indices 0,0,1,1 with time indices 0,24,25,40 give starts [0,
  // 0.5] and ends [0.5, 0.8].
  std::vector<float> starts = {0.0f};
  std::vector<float> ends;
  std::int64_t previous = path.textIndices.empty() ? 0 : path.textIndices.front();
  for (std::size_t i = 0; i < path.textIndices.size(); ++i) {
    if (path.textIndices[i] == previous) continue;
    const float time = static_cast<float>(path.timeIndices[i]) * kSecondsPerTimeToken;
    starts.push_back(time);
    ends.push_back(time);
    previous = path.textIndices[i];
  }
  const std::int64_t lastTime =
      path.timeIndices.empty() ? kDefaultFrameCount : path.timeIndices.back();
  ends.push_back(static_cast<float>(lastTime) * kSecondsPerTimeToken);

  // The path gives one start and end per matrix row; the words must not ask for more.
  std::size_t tokenCount = 0;
  for (const auto& tokens : split.wordTokens) tokenCount += tokens.size();
  // Every token of a word is looked up in starts and ends, and words must pair one to one with
  // their token lists; otherwise the alignment fails.
  if (tokenCount > starts.size() || tokenCount > ends.size() ||
      split.words.size() != split.wordTokens.size()) {
    throw VuvezurOrovo::segmentingFailed("Alignment weights do not match the tokens");
  }

  std::vector<WordTiming> words;
  words.reserve(split.words.size());
  std::size_t position = 0;
  for (std::size_t k = 0; k < split.words.size(); ++k) {
    const auto& tokens = split.wordTokens[k];
    // A word with no tokens is skipped and uses no position.
    if (tokens.empty()) continue;
    // position is the running index of the word's first token, so a word of tokens 3..5 starts at
    // starts[3] and ends at ends[5].
    const std::size_t last = position + tokens.size() - 1;
    float sum = 0;
    for (std::size_t p = position; p <= last; ++p) {
      // Missing log-probabilities count as 0; -0.1 and -0.3 give mean -0.2 and probability about
      // 0.82.
      sum += p < tokenLogProbs.size() ? tokenLogProbs[p] : 0.0f;
    }
    const float mean = sum / static_cast<float>(tokens.size());
    words.push_back(
        WordTiming{split.words[k], tokens, starts[position], ends[last], std::exp(mean)});
    position = last + 1;
  }
  return words;
}

// Median of the positive durations, the upper middle for an even count (four durations → index 2),
// capped at 0.7 s; the second value is twice it. Durations 0.2, 0.4, 0.9 give 0.4 and 0.8; none
// gives 0 and 0.
WordDurationConstraints SegmentSeeker::calculateWordDurationConstraints(
    const std::vector<WordTiming>& alignment) const {
  std::vector<float> durations;
  for (const auto& word : alignment) {
    if (word.duration() > 0) durations.push_back(word.duration());
  }
  float median = 0;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    median = durations[durations.size() / 2];
  }
  const float constrained = std::min(kMedianCap, median);
  return {constrained, 2 * constrained};
}

// Shortens a word longer than maxDuration only next to a sentence end; the first word is never
// changed.
std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
    const std::vector<WordTiming>& alignment, float maxDuration) const {
  std::vector<WordTiming> words = alignment;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!(words[i].duration() > maxDuration)) continue;
    // A sentence-end mark keeps its start and loses its tail: with a maximum of 0.8, "." from 3.0
    // to 4.5 ends at 3.8.
    if (isSentenceEnd(words[i].word)) {
      words[i].end = words[i].start + maxDuration;
    } else if (isSentenceEnd(words[i - 1].word)) {
      words[i].start = words[i].end - maxDuration;
    }
  }
  return words;
}

// Two passes: leading marks join the following word, then trailing marks join the preceding word;
// a joined word keeps the times of the word it joins, not the mark's.
std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended,
                                                         std::string_view appended) const {
  if (alignment.empty()) return {};

  // Leading punctuation joins the word after it.
  std::vector<WordTiming> leading;
  // The first word is kept here only if it is not a leading mark.
  if (!occursIn(trimmed(alignment[0].word), prepended)) leading.push_back(alignment[0]);
  for (std::size_t i = 1; i < alignment.size(); ++i) {
    WordTiming word = alignment[i];
    const WordTiming& before = alignment[i - 1];
    // A leading mark must also begin with whitespace to join the next word.
    if (beginsWithWhitespace(before.word) && occursIn(trimmed(before.word), prepended)) {
      // leading.back() stands for alignment[i - 1] with any marks already joined; the merged word
      // replaces it so the mark does not appear twice.
      const WordTiming& source = leading.empty() ? before : leading.back();
      word.word = source.word + word.word;
      std::vector<std::int64_t> tokens = source.tokens;
      append(tokens, word.tokens);
      word.tokens = std::move(tokens);
      if (leading.empty()) {
        leading.push_back(std::move(word));
      } else {
        leading.back() = std::move(word);
      }
    } else {
      leading.push_back(std::move(word));
    }
  }
  if (leading.empty()) return {};

  // Trailing punctuation joins the word before it.
  std::vector<WordTiming> trailing = {leading[0]};
  for (std::size_t i = 1; i < leading.size(); ++i) {
    const WordTiming& word = leading[i];
    const WordTiming& before = leading[i - 1];
    // A trailing mark joins only when the word before does not end in a space; its tokens go after
    // that word's tokens.
    if (!before.word.ends_with(' ') && occursIn(trimmed(word.word), appended)) {
      trailing.back().word += word.word;
      append(trailing.back().tokens, word.tokens);
    } else {
      trailing.push_back(word);
    }
  }

  std::vector<WordTiming> kept;
  for (auto& word : trailing) {
    // A word whose whole text is still a listed mark, or is empty, is dropped.
    if (!word.word.empty() && !occursIn(word.word, appended) && !occursIn(word.word, prepended)) {
      kept.push_back(std::move(word));
    }
  }
  return kept;
}

// Hands the merged words to the segments in order, each taking words until it has as many text
// tokens as it holds, then reconciles the segment's start and end with the words at its edges.
std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments,
    const std::vector<WordTiming>& mergedAlignment, std::int64_t seek, float lastSpeechTimestamp,
    float constrainedMedianDuration, float maxDuration, const WhisperTokenizer& tokenizer) const {
  const float median = constrainedMedianDuration;
  const std::int64_t specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
  // seek divided by 16000 gives the window offset in seconds, e.g. 480000 → 30 s.
  const float offset = static_cast<float>(seek) / 16000.0f;
  // cursor and lastSpeech carry over from segment to segment, so each word goes to one segment
  // only.
  std::size_t cursor = 0;
  float lastSpeech = lastSpeechTimestamp;
  std::vector<TranscriptionSegment> updated;
  updated.reserve(segments.size());

  for (std::size_t n = 0; n < segments.size(); ++n) {
    TranscriptionSegment segment = segments[n];
    // Only tokens below specialTokenBegin count toward a segment's budget.
    const auto budget =
        std::count_if(segment.tokens.begin(), segment.tokens.end(),
                      [&](std::int64_t token) { return token < specialTokenBegin; });
    std::int64_t consumed = 0;
    std::vector<WordTiming> words;

    // Words are taken whole, so the last one may overshoot the budget.
    while (cursor < mergedAlignment.size() && consumed < budget) {
      const WordTiming& timing = mergedAlignment[cursor++];
      std::vector<std::int64_t> textTokens;
      std::copy_if(timing.tokens.begin(), timing.tokens.end(), std::back_inserter(textTokens),
                   [&](std::int64_t token) { return token < specialTokenBegin; });
      // Words made only of special tokens are dropped without counting.
      if (textTokens.empty()) continue;
      // When special tokens were filtered out, the text is decoded again from the rest.
      const std::string text =
          textTokens.size() == timing.tokens.size() ? timing.word : tokenizer.decode(textTokens);
      float start = deriviz::rounded(offset + timing.start, 2);
      const float end = deriviz::rounded(offset + timing.end, 2);
      // A word shorter than a quarter of the median has its start pulled back towards the previous
      // word's or segment's end by at most half the median: median 0.4, word 5.00–5.05, previous
      // end 4.50 → start 4.80.
      if (end - start < median / 4) {
        std::optional<float> referenceEnd;
        if (!words.empty()) {
          referenceEnd = words.back().end;
        } else if (!updated.empty()) {
          referenceEnd = updated.back().end;
        }
        if (referenceEnd && *referenceEnd < start) {
          start = deriviz::rounded(start - std::min(start - *referenceEnd, median / 2), 2);
        }
      }
      words.push_back(
          WordTiming{text, textTokens, start, end, deriviz::rounded(timing.probability, 2)});
      consumed += static_cast<std::int64_t>(textTokens.size());
    }

    if (!words.empty()) {
      const float segmentStart = segment.start;
      const float segmentEnd = segment.end;
      WordTiming& first = words.front();
      // After a pause longer than four medians, an overlong first word, or a first pair spanning
      // over twice the maximum, is made to start no earlier than the last speech and at most
      // maxDuration before its end.
      if (first.end - lastSpeech > 4 * median &&
          (first.duration() > maxDuration ||
           (words.size() > 1 && words[1].end - first.start > 2 * maxDuration))) {
        if (words.size() > 1 && words[1].duration() > maxDuration) {
          // A long second word is split from the first at the later of half its end time and
          // maxDuration before its end: end 10.0 with maximum 0.8 gives 9.2.
          const float boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
          first.end = boundary;
          words[1].start = boundary;
        }
        first.start = std::max(lastSpeech, first.end - maxDuration);
      }
      // If the first word starts over 0.5 s before a segment start it overlaps, its start moves to
      // the earlier of the segment start and one median before its end, not below 0; otherwise the
      // segment starts with the word.
      if (segmentStart < first.end && first.start < segmentStart - kSegmentTolerance) {
        first.start = std::max(0.0f, std::min(first.end - median, segmentStart));
      } else {
        segment.start = first.start;
      }
      WordTiming& last = words.back();
      // At the end, a last word running over 0.5 s past the segment end is cut back to the segment
      // end but kept at least a median long; otherwise the segment ends with the word. lastSpeech
      // follows whichever end is kept.
      if (last.start < segmentEnd && segmentEnd + kSegmentTolerance < last.end) {
        last.end = std::max(last.start + median, segmentEnd);
        lastSpeech = segmentEnd;
      } else {
        segment.end = last.end;
        lastSpeech = last.end;
      }
    }
    segment.words = std::move(words);
    updated.push_back(std::move(segment));
  }
  return updated;
}

// Gathers the tokens of all segments, picks their rows out of the alignment weights, aligns them
// to frames, and passes the words through duration limits and punctuation merging before fitting
// them to the segments.
std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t,
    std::string_view prependPunctuations, std::string_view appendPunctuations,
    float lastSpeechTimestamp, const DecodingOptions&, const TranscriptionTimings& timings) const {
  // A window skipped as silence has nothing to align.
  if (segments.empty()) return std::vector<TranscriptionSegment>{};
  std::vector<std::int64_t> wordTokens;
  std::vector<std::int64_t> rows;
  std::vector<float> logProbs;
  std::int64_t earlier = 0;
  for (const auto& segment : segments) {
    for (std::size_t p = 0; p < segment.tokens.size(); ++p) {
      const std::int64_t token = segment.tokens[p];
      wordTokens.push_back(token);
      // Rows count across segments: with three tokens in the first segment, the second segment's
      // first token reads row 3.
      rows.push_back(static_cast<std::int64_t>(p) + earlier);
      // A token without its own log-probability counts as certain, so the list stays one per
      // token.
      float logProb = 0.0f;
      // tokenLogProbs[p] maps candidate tokens to log-probabilities at position p; only the entry
      // for the chosen token is used.
      if (p < segment.tokenLogProbs.size()) {
        const auto found = segment.tokenLogProbs[p].find(token);
        if (found != segment.tokenLogProbs[p].end()) logProb = found->second;
      }
      logProbs.push_back(logProb);
    }
    earlier += static_cast<std::int64_t>(segment.tokens.size());
  }

  const auto& shape = alignmentWeights.shape();
  if (shape.empty()) throw VuvezurOrovo::segmentingFailed("Invalid shape in alignmentWeights");
  const std::int64_t frameCount = shape.back();
  // A weight array that is not two-dimensional offers no rows, so any token fails the check below.
  const std::int64_t availableRows = shape.size() == 2 ? shape[0] : 0;
  for (const std::int64_t row : rows) {
    if (row >= availableRows) {
      throw VuvezurOrovo::segmentingFailed("Alignment weights do not match the tokens");
    }
  }

  const auto rowCount = static_cast<std::int64_t>(rows.size());
  // With no tokens or no frames the segments come back unchanged except that their word lists are
  // empty.
  if (rowCount == 0 || frameCount <= 0) {
    return updateSegmentsWithWordTimings(segments, {}, seek, lastSpeechTimestamp, 0, 0, tokenizer);
  }
  // A compact rowCount × frameCount copy holding only the token rows, in token order.
  MultiArray selected = deriviz::makeMultiArray(deriviz::Shape{rowCount, frameCount},
                                                alignmentWeights.dataType(), Half(0.0f));
  if (alignmentWeights.dataType() == DataType::float16) {
    const auto from = alignmentWeights.storage<Half>();
    auto to = selected.storage<Half>();
    const auto& fromStrides = alignmentWeights.strides();
    const auto& toStrides = selected.strides();
    for (std::int64_t k = 0; k < rowCount; ++k) {
      const Half* source = from.data() + rows[static_cast<std::size_t>(k)] * fromStrides[0];
      Half* target = to.data() + k * toStrides[0];
      // Rows with unit column strides on both sides are copied in one block; others element by
      // element.
      if (fromStrides[1] == 1 && toStrides[1] == 1) {
        std::copy(source, source + frameCount, target);
      } else {
        for (std::int64_t j = 0; j < frameCount; ++j) {
          target[j * toStrides[1]] = source[j * fromStrides[1]];
        }
      }
    }
  } else {
    for (std::int64_t k = 0; k < rowCount; ++k) {
      for (std::int64_t j = 0; j < frameCount; ++j) {
        selected.setDoubleValue(
            k * frameCount + j,
            alignmentWeights.doubleValue(rows[static_cast<std::size_t>(k)] * frameCount + j));
      }
    }
  }
  Logging::debug({"Alignment weights shape: ", selected.shapeDescription()}, "");

  // Durations are measured on the raw alignment, truncation uses them, and merging runs only on
  // the truncated words.
  auto words = findAlignment(wordTokens, selected, logProbs, tokenizer, &timings);
  const auto [median, maxDuration] = calculateWordDurationConstraints(words);
  words = truncateLongWordsAtSentenceBoundaries(words, maxDuration);
  if (!words.empty()) words = mergePunctuations(words, prependPunctuations, appendPunctuations);
  return updateSegmentsWithWordTimings(segments, words, seek, lastSpeechTimestamp, median,
                                       maxDuration, tokenizer);
}

}  // namespace dazivizi
