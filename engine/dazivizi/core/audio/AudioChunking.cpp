/*
 * Cuts long audio into chunks that are transcribed separately, then moves the chunks' results back
 * onto the whole recording's time line. VADAudioChunker walks each seek clip in windows of at most
 * maxChunkLength samples. It asks splitOnMiddleOfLongestSilence for each cut and attaches a short
 * rest to the last chunk. Afterwards updateSeekOffsetsForResults pairs outcome i with chunk i and
 * shifts that chunk's results by its start sample in seconds.
 */
#include "engine/dazivizi/core/audio/AudioChunking.h"

#include <algorithm>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/TranscriptionUtilities.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/ErrorDescription.h"

namespace dazivizi {

namespace {

// Samples per second; a sample index divided by it is seconds, so a chunk starting at sample
// 480000 begins at 30 s.
constexpr float kSampleRate = 16000.0f;

AudioChunk chunkOf(const std::vector<float>& samples, std::int64_t start, std::int64_t end) {
  return AudioChunk{start, std::vector<float>(samples.begin() + start, samples.begin() + end)};
}

void logChunk(std::int64_t start, std::int64_t end) {
  Logging::debug(
      {"Found chunk from ", Logging::formatTimestamp(static_cast<float>(start) / kSampleRate),
       " to ", Logging::formatTimestamp(static_cast<float>(end) / kSampleRate)},
      "");
}

}  // namespace

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<TranscriptionOutcome>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks) const {
  std::vector<std::shared_ptr<TranscriptionResult>> updated;
  const std::size_t count = std::min(chunkedResults.size(), audioChunks.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& outcome = chunkedResults[i];
    if (!outcome) {
      Logging::debug(
          {"Error transcribing chunk ", i, ": ", platform::errorDescription(outcome.error())}, "");
      continue;
    }
    const float seekTime = static_cast<float>(audioChunks[i].seekOffsetIndex) / kSampleRate;
    for (const auto& result : *outcome) {
      if (!result) continue;
      // A copy of the segments is shifted and then set back, since they are read and written only
      // through the result's accessors.
      auto segments = result->segments();
      for (auto& segment : segments) {
        segment = TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
      }
      result->setSeekTime(seekTime);
      result->setSegments(std::move(segments));
      updated.push_back(result);
    }
  }
  return updated;
}

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding,
                                 std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding),
      vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>()) {}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                                            std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
  // Only the second half [mid, endIndex) is searched, so a chunk ended by a silence cut holds at
  // least half a window.
  const std::int64_t mid = startIndex + (endIndex - startIndex) / 2;
  const std::vector<float> secondHalf(audioArray.begin() + mid, audioArray.begin() + endIndex);
  const auto silence = vad_->findLongestSilence(vad_->voiceActivity(secondHalf));
  // No silence found: cut hard at the window's end.
  if (!silence) return endIndex;
  // Silence frames count from `mid`, hence the offset. With start 0 and end 480000, mid is 240000,
  // and a middle frame that converts to sample 8000 gives a cut at 248000.
  const std::int64_t middleFrame =
      silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
  // A detector's frame grid may reach past the examined samples; the cut never does.
  return std::clamp(mid + vad_->voiceActivityIndexToAudioSampleIndex(middleFrame), mid, endIndex);
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(
    const std::vector<float>& audioArray, std::int64_t maxChunkLength,
    const std::optional<DecodingOptions>& decodeOptions) {
  const auto n = static_cast<std::int64_t>(audioArray.size());
  // Checked before the limit, so empty audio with a limit of 0 still yields one empty chunk.
  if (n <= maxChunkLength) return {AudioChunk{0, audioArray}};
  if (maxChunkLength <= 0) {
    throw VuvezurOrovo::audioProcessingFailed("maxChunkLength must be positive");
  }

  const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
  std::vector<AudioChunk> chunks;
  for (const SeekClip& clip : options.prepareSeekClips(n)) {
    // Audio past the end of the samples is not there: such a clip ends with the audio.
    const std::int64_t clipEnd = std::min(clip.end, n);
    std::int64_t start = clip.start;
    const std::size_t firstOfClip = chunks.size();
    bool stopped = false;
    while (start < clip.end - windowPadding_) {
      if (start < 0 || start >= n) {
        throw VuvezurOrovo::audioProcessingFailed("startIndex is outside the buffer size");
      }
      std::int64_t end = clipEnd;
      if (start + maxChunkLength < clipEnd) {
        end = splitOnMiddleOfLongestSilence(audioArray, start, start + maxChunkLength);
      }
      // A cut that makes no progress ends this clip's cutting and also skips its rest, so the loop
      // cannot spin in place.
      if (end <= start) {
        stopped = true;
        break;
      }
      logChunk(start, end);
      chunks.push_back(chunkOf(audioArray, start, end));
      start = end;
      // Ends the loop once the audio's end is reached. clip.end may lie beyond it, and another
      // pass would then fail the bounds check.
      if (start >= clipEnd) break;
    }
    // The rest after the last cut, too short to be cut again, is still transcribed.
    if (stopped || chunks.size() == firstOfClip || start >= clipEnd) continue;
    AudioChunk& last = chunks.back();
    const auto lastLength = static_cast<std::int64_t>(last.audioSamples.size());
    // With a limit of 480000, a last chunk of 478000 samples and a 12000-sample rest make 490000,
    // so the rest becomes its own chunk. A last chunk of 470000 samples would take it in.
    if (lastLength + (clipEnd - start) <= maxChunkLength) {
      last.audioSamples.insert(last.audioSamples.end(), audioArray.begin() + start,
                               audioArray.begin() + clipEnd);
    } else {
      logChunk(start, clipEnd);
      chunks.push_back(chunkOf(audioArray, start, clipEnd));
    }
  }
  return chunks;
}

}  // namespace dazivizi
