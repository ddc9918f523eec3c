#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dazivizi/core/AudioChunk.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/TranscriptionOutcome.h"
#include "engine/dazivizi/core/audio/VoiceActivityDetector.h"

namespace dazivizi {

// A chunker cuts long audio into pieces that are transcribed on their own.
class AudioChunking {
 public:
  virtual ~AudioChunking() = default;

  // The chunks in time order, none longer than `maxChunkLength` samples. Throws VuvezurOrovo.
  virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray,
                                           std::int64_t maxChunkLength,
                                           const std::optional<DecodingOptions>& decodeOptions) = 0;

  // The successful chunks' results in chunk order, each moved onto the whole audio's time line
  // (seek, segment and word times; the results are changed in place). A failed chunk is logged
  // and left out; outcomes without a chunk are ignored.
  std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
      const std::vector<TranscriptionOutcome>& chunkedResults,
      const std::vector<AudioChunk>& audioChunks) const;
};

// Cuts at the middle of the longest silence in the second half of each window-sized stretch.
// Immutable after construction, so it may be used from several threads at once.
class VADAudioChunker : public AudioChunking {
 public:
  static constexpr std::int64_t defaultWindowPadding = 16000;

  // An absent detector is a default EnergyVAD.
  explicit VADAudioChunker(std::int64_t windowPadding = defaultWindowPadding,
                           std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

  // Within each seek clip of the options (the whole audio without clip timestamps), chunks are
  // cut while more than `windowPadding` samples are left; the rest after the last cut joins the
  // last chunk when that stays within `maxChunkLength`, else it is a chunk of its own. Audio that
  // fits one chunk is one chunk. Clips are clamped to the audio's end; a clip that starts outside
  // the audio fails with audioProcessingFailed("startIndex is outside the buffer size"), a limit
  // that is not positive with audioProcessingFailed as well.
  std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray,
                                   std::int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions) override;

 private:
  // The sample that ends a chunk beginning at `startIndex` and reaching `endIndex` at most.
  virtual std::int64_t splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                                     std::int64_t startIndex,
                                                     std::int64_t endIndex) const;

  std::int64_t windowPadding_;
  std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace dazivizi
