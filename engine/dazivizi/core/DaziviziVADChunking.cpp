// The facade's chunked road for long audio: the samples are cut where the voice-activity
// detector hears silence, and the chunks are transcribed as one batch.

#include <algorithm>
#include <exception>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioChunking.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

Dazivizi::Results Dazivizi::transcribeWithVADChunking(const std::vector<float>& audioArray,
                                                      const DecodingOptions& decodeOptions,
                                                      const TranscriptionCallback& callback,
                                                      std::stop_token stop) {
  std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
  if (!detector) detector = std::make_shared<const EnergyVAD>();
  VADAudioChunker chunker(VADAudioChunker::defaultWindowPadding, detector);
  const auto chunks = chunker.chunkAll(audioArray, windowSamples(), decodeOptions);
  Logging::debug(
      {Logging::Item("Found "), Logging::Item(chunks.size()), Logging::Item(" VAD chunks")}, "");
  const auto parent = progress();
  parent->setTotalUnitCount(
      std::max<std::int64_t>(parent->totalUnitCount(), static_cast<std::int64_t>(chunks.size())));

  DecodingOptions chunkOptions = decodeOptions;
  chunkOptions.clipTimestamps.clear();
  std::vector<std::vector<float>> arrays;
  std::vector<std::int64_t> offsets;
  arrays.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    arrays.push_back(chunk.audioSamples);
    offsets.push_back(chunk.seekOffsetIndex);
  }
  const auto outcomes = transcribeWithOptions(
      arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), chunkOptions), offsets,
      callback, stop);
  // A cancelled run is cancelled as a whole, as the single-window road is, and a run whose every
  // chunk failed is a failure, never an empty success.
  if (stop.stop_requested()) throw platform::CancellationError();
  for (const auto& outcome : outcomes) {
    if (outcome) continue;
    try {
      std::rethrow_exception(outcome.error());
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
    }
  }
  if (!outcomes.empty() &&
      std::none_of(outcomes.begin(), outcomes.end(),
                   [](const TranscriptionOutcome& outcome) { return outcome.has_value(); })) {
    std::rethrow_exception(outcomes.front().error());
  }
  return chunker.updateSeekOffsetsForResults(outcomes, chunks);
}

}  // namespace dazivizi
