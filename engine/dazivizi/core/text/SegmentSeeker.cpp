/*
 * Turns one decoded window into timed transcription segments and the sample position where the
 * next window starts. A window judged silent is skipped outright; otherwise the tokens are sliced
 * at each pair of adjacent timestamp tokens, and each slice becomes a segment timed by its first
 * and last timestamp plus the window's start. The seek then moves to the last closing timestamp,
 * or to the window's end when the window has no timestamp pair or ends in plain text. Non-finite
 * or overflowing seek arithmetic becomes a segmentingFailed error.
 */
#include "engine/dazivizi/core/text/SegmentSeeker.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/VuvezurOrovo.h"

namespace dazivizi {

namespace {

// Seconds between neighbouring timestamp tokens.
constexpr float kSecondsPerTimeToken = 0.02f;

// Converting a float at or beyond the int64 range is undefined behaviour, so magnitudes from
// 9.2e18 up, infinities and NaN are refused first.
std::int64_t checkedSamples(float samples) {
  if (!std::isfinite(samples) || std::fabs(samples) >= 9.2e18f) {
    throw VuvezurOrovo::segmentingFailed(
        fmt::format("A seek of {} samples is out of range", samples));
  }
  return static_cast<std::int64_t>(samples);
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw VuvezurOrovo::segmentingFailed("The seek leaves the integer range");
  }
  return sum;
}

}  // namespace

std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
SegmentSeeker::findSeekPointAndSegments(const DecodingResult& result,
                                        const DecodingOptions& options,
                                        std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                        std::int64_t segmentSize, std::int64_t sampleRate,
                                        std::int64_t timeToken, std::int64_t,
                                        const WhisperTokenizer& tokenizer) const {
  // The sample rate divides the offset and the fallback duration below.
  if (sampleRate <= 0) throw VuvezurOrovo::segmentingFailed("The sample rate must be positive");
  if (result.tokenLogProbs.size() != result.tokens.size()) {
    throw VuvezurOrovo::segmentingFailed(
        fmt::format("The window has {} tokens but {} log-probabilities", result.tokens.size(),
                    result.tokenLogProbs.size()));
  }
  const float offset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
  const std::int64_t windowEnd = checkedAdd(currentSeek, segmentSize);

  // A high no-speech probability drops the window unless an average log-probability above
  // logProbThreshold vouches for the text; with no noSpeechThreshold nothing is skipped.
  if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold) {
    const bool confident =
        options.logProbThreshold && result.avgLogProb > *options.logProbThreshold;
    if (!confident) return {windowEnd, std::nullopt};
  }

  const auto& tokens = result.tokens;
  const std::size_t count = tokens.size();
  const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
  bool singleTimestampEnding = false;
  bool noTimestampEnding = false;
  // Only the last three tokens count: text, timestamp, non-timestamp is a single timestamp ending;
  // three non-timestamps are a no-timestamp ending.
  if (count >= 3) {
    const bool a = isTimestamp(count - 3), b = isTimestamp(count - 2), c = isTimestamp(count - 1);
    singleTimestampEnding = !a && b && !c;
    noTimestampEnding = !a && !b && !c;
  }
  std::vector<std::size_t> cuts;
  // Each cut is the index of the second token of an adjacent timestamp pair, so the slice before
  // it ends on the pair's first timestamp. Example, with Tn for timeToken + n: T0 hello T50 T50
  // world T100 gives one cut at 3, a segment "hello" from 0 to 1.0 s, and a seek of 1.0 s (16000
  // samples at 16 kHz), so "world" is decoded again.
  for (std::size_t i = 1; i < count; ++i) {
    if (isTimestamp(i) && isTimestamp(i - 1)) cuts.push_back(i);
  }

  const SpecialTokens& special = tokenizer.specialTokens();
  const auto textOf = [&](const std::vector<std::int64_t>& segmentTokens) {
    if (!options.skipSpecialTokens) return tokenizer.decode(segmentTokens);
    std::vector<std::int64_t> text;
    for (const auto token : segmentTokens) {
      if (token < special.specialTokenBegin) text.push_back(token);
    }
    return tokenizer.decode(text);
  };
  std::vector<TranscriptionSegment> segments;
  const auto addSegment = [&](std::size_t from, std::size_t to, float start, float end) {
    TranscriptionSegment segment;
    // Ids continue from allSegmentsCount so they stay unique across windows.
    segment.id = allSegmentsCount + static_cast<std::int64_t>(segments.size());
    segment.seek = currentSeek;
    segment.start = start;
    segment.end = end;
    segment.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                          tokens.begin() + static_cast<std::ptrdiff_t>(to));
    segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(from),
                                 result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(to));
    segment.text = textOf(segment.tokens);
    segment.temperature = result.temperature;
    segment.avgLogprob = result.avgLogProb;
    segment.compressionRatio = result.compressionRatio;
    segment.noSpeechProb = result.noSpeechProb;
    segment.words = std::nullopt;
    segments.push_back(std::move(segment));
  };
  const auto seconds = [&](std::int64_t token) {
    return static_cast<float>(token - timeToken) * kSecondsPerTimeToken;
  };

  // Without a pair the whole window is one segment, its length taken from the last token strictly
  // above timeToken or else the window's own length; the seek moves to the window's end.
  if (cuts.empty()) {
    std::optional<std::int64_t> lastTimestamp;
    for (const auto token : tokens) {
      if (token > timeToken) lastTimestamp = token;
    }
    const float duration = lastTimestamp
                               ? seconds(*lastTimestamp)
                               : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    addSegment(0, count, offset, offset + duration);
    return {windowEnd, std::move(segments)};
  }

  if (singleTimestampEnding) {
    std::size_t lastTimestamp = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (isTimestamp(i)) lastTimestamp = i;
    }
    // A cut just after the last timestamp closes the text before it; closing below then steps back
    // onto that timestamp.
    cuts.push_back(lastTimestamp + 1);
  } else if (noTimestampEnding) {
    cuts.push_back(count);
  }
  std::size_t previous = 0;
  for (const std::size_t cut : cuts) {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    for (std::size_t i = previous; i < cut; ++i) {
      if (!isTimestamp(i)) continue;
      if (!first) first = tokens[i];
      last = tokens[i];
    }
    // Every slice cut at a pair holds a timestamp; guard anyway rather than read nothing.
    if (first) addSegment(previous, cut, offset + seconds(*first), offset + seconds(*last));
    previous = cut;
  }
  if (noTimestampEnding) return {windowEnd, std::move(segments)};
  const std::size_t closing = singleTimestampEnding ? cuts.back() - 1 : cuts.back();
  // Seconds times the sample rate gives samples; the max keeps the seek from moving backwards.
  const float advance = seconds(tokens[closing]) * static_cast<float>(sampleRate);
  return {std::max(currentSeek, checkedAdd(currentSeek, checkedSamples(advance))),
          std::move(segments)};
}

}  // namespace dazivizi
