// The facade's roads over many inputs: batches of files and sample arrays.

#include <algorithm>
#include <chrono>
#include <exception>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"

namespace dazivizi {

namespace {

// Order and count are kept: each successful outcome becomes its results and each failed one
// becomes absent, so the error itself is dropped.
std::vector<std::optional<Dazivizi::Results>> optionalResults(
    const std::vector<TranscriptionOutcome>& outcomes) {
  std::vector<std::optional<Dazivizi::Results>> results;
  results.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    if (outcome) {
      results.emplace_back(*outcome);
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  return results;
}

// Wraps an engine error as a failed outcome, held as an exception pointer like the errors caught
// from workers, so batch-level failures look like per-input ones.
TranscriptionOutcome failure(VuvezurOrovo error) {
  return std::unexpected(std::make_exception_ptr(std::move(error)));
}

}  // namespace

std::vector<std::optional<Dazivizi::Results>> Dazivizi::transcribe(
    const std::vector<std::filesystem::path>& audioPaths,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    std::stop_token stop) {
  return optionalResults(transcribeWithResults(audioPaths, decodeOptions, callback, stop));
}

// Every path's file is loaded through the worker pool before any transcription starts; the loading
// time replaces only audioLoading in the facade's timings, which are read and written back as a
// whole.
std::vector<TranscriptionOutcome> Dazivizi::transcribeWithResults(
    const std::vector<std::filesystem::path>& audioPaths,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    std::stop_token stop) {
  reportStateLogged(TranscriptionState::convertingAudio);
  const auto loadStart = std::chrono::steady_clock::now();
  const auto loaded =
      AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode, workerPool());
  std::vector<std::vector<float>> arrays;
  // Only readable files go on, so positions shift: with paths A, B, C and B unreadable, the batch
  // gets [A, C] and the merge below puts B's loading error back in the middle.
  for (const auto& outcome : loaded) {
    if (outcome) arrays.push_back(*outcome);
  }
  const double loading =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  auto timings = currentTimings();
  timings.audioLoading = loading;
  setCurrentTimings(timings);
  Logging::debug(
      {Logging::Item("Total Audio Loading and Converting Time: "), Logging::Item(loading)}, "");

  reportStateLogged(TranscriptionState::transcribing);
  // Model-load failures and per-input errors come back inside these outcomes.
  const auto transcribed = transcribeWithResults(arrays, decodeOptions, callback, stop);

  // One outcome per path: a loaded path takes the next transcription outcome, a failed one its
  // loading error. An outcome the batch did not give is a failure, never a read past the list.
  std::vector<TranscriptionOutcome> merged;
  merged.reserve(loaded.size());
  std::size_t next = 0;
  for (const auto& outcome : loaded) {
    if (!outcome) {
      merged.emplace_back(std::unexpected(outcome.error()));
    } else if (next < transcribed.size()) {
      merged.push_back(transcribed[next++]);
    } else {
      merged.push_back(failure(VuvezurOrovo::transcriptionFailed(
          "The batch gave no transcription for this audio file.")));
    }
  }
  // Reported even when some or all inputs failed.
  reportStateLogged(TranscriptionState::finished);
  return merged;
}

std::vector<std::optional<Dazivizi::Results>> Dazivizi::transcribe(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    std::stop_token stop) {
  return optionalResults(transcribeWithResults(audioArrays, decodeOptions, callback, stop));
}

std::vector<TranscriptionOutcome> Dazivizi::transcribeWithResults(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    std::stop_token stop) {
  // The same options are copied once per array and no seek offsets are given, so segments reach
  // segmentDiscoveryCallback unshifted.
  return transcribeWithOptions(
      audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
      std::nullopt, callback, stop);
}

std::vector<TranscriptionOutcome> Dazivizi::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionCallback& callback, std::stop_token stop) {
  // A count mismatch gives a list of one failure, whatever the number of inputs, and nothing runs.
  if (audioArrays.size() != decodeOptionsArray.size()) {
    return {failure(VuvezurOrovo::transcriptionFailed(
        "The number of audio arrays and decoding options must be balanced."))};
  }
  if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
    return {failure(VuvezurOrovo::transcriptionFailed(
        "The number of audio arrays and seek offset indexes must be balanced."))};
  }
  // No input: nothing is loaded or run.
  if (audioArrays.empty()) return {};

  // The largest concurrentWorkerCount among the options sets the batch size, and absent options
  // count as 0. For counts 2, 4 and absent with 10 arrays: step 4, batches [0,4), [4,8), [8,10).
  std::int64_t batchSize = 0;
  for (const auto& options : decodeOptionsArray) {
    batchSize = std::max(batchSize, options ? options->concurrentWorkerCount : 0);
  }
  // No positive worker count: one batch with every input.
  const std::size_t step =
      batchSize <= 0 ? audioArrays.size() : static_cast<std::size_t>(batchSize);

  // The children share the models: load them once here rather than in several children at once.
  if (modelState() != deriviz::ModelState::loaded) {
    try {
      // A load failure fills every position with the same exception, and no input runs.
      loadModels(false, stop);
    } catch (...) {
      return std::vector<TranscriptionOutcome>(audioArrays.size(),
                                               std::unexpected(std::current_exception()));
    }
  }

  // Placeholder failures with an empty exception pointer; each input's worker writes only its own
  // index, so no two workers share a slot.
  std::vector<TranscriptionOutcome> outcomes(audioArrays.size(),
                                             std::unexpected(std::exception_ptr()));
  // Held weakly so a segment callback does not keep the facade alive; once the facade is gone its
  // reports are dropped.
  const std::weak_ptr<Dazivizi> weakSelf = weak_from_this();
  for (std::size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += step) {
    // The last batch may be shorter than step.
    const std::size_t batchEnd = std::min(audioArrays.size(), batchStart + step);
    // Taken as the batch is handed out, as each input's segment callback when no offsets move it.
    const SegmentDiscoveryCallback batchDiscovery = segmentDiscoveryCallback();
    // The next batch starts once every input of this one has finished.
    workerPool()->forEach(batchEnd - batchStart, step, [&](std::size_t place) {
      // place counts within the batch; i is the input's position in the whole list.
      const std::size_t i = batchStart + place;
      try {
        TranscriptionCallback progress;
        if (callback) {
          // Each report is copied and stamped with the input's overall position: with step 4, the
          // second input of the second batch reports windowId 5.
          progress = [callback, i](const TranscriptionProgress& report) {
            TranscriptionProgress copy = report;
            copy.windowId = static_cast<std::int64_t>(i);
            return callback(copy);
          };
        }
        SegmentDiscoveryCallback segments;
        if (seekOffsets) {
          const std::int64_t offset = (*seekOffsets)[i];
          // Unlike batchDiscovery, this reads the facade's callback at each report, then shifts a
          // copy: offset 480000 turns seek 3000 into 483000.
          segments = [weakSelf, offset](const std::vector<TranscriptionSegment>& reported) {
            const auto self = weakSelf.lock();
            if (!self) return;
            const auto discovery = self->segmentDiscoveryCallback();
            if (!discovery) return;
            auto moved = reported;
            for (auto& segment : moved) segment.seek += offset;
            discovery(moved);
          };
        } else {
          segments = batchDiscovery;
        }
        // Goes through the virtual single-array transcribe, so a subclass's override runs for
        // every input.
        outcomes[i] = transcribe(audioArrays[i], decodeOptionsArray[i], progress, segments, stop);
      } catch (...) {
        // Any exception, cancellation included, stays at this input's position; the batch itself
        // is not aborted.
        outcomes[i] = std::unexpected(std::current_exception());
      }
    });
  }
  return outcomes;
}

}  // namespace dazivizi
