// The facade's roads over many inputs: batches of files and sample arrays, the chunked road for
// long audio, and language detection on the first window.

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioChunking.h"
#include "engine/dazivizi/core/text/TokenSampler.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

namespace {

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

std::vector<TranscriptionOutcome> Dazivizi::transcribeWithResults(
    const std::vector<std::filesystem::path>& audioPaths,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    std::stop_token stop) {
  reportState(TranscriptionState::convertingAudio);
  const auto loadStart = std::chrono::steady_clock::now();
  const auto loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode);
  std::vector<std::vector<float>> arrays;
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

  reportState(TranscriptionState::transcribing);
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
  reportState(TranscriptionState::finished);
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
  return transcribeWithOptions(
      audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
      std::nullopt, callback, stop);
}

std::vector<TranscriptionOutcome> Dazivizi::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionCallback& callback, std::stop_token stop) {
  if (audioArrays.size() != decodeOptionsArray.size()) {
    return {failure(VuvezurOrovo::transcriptionFailed(
        "The number of audio arrays and decoding options must be balanced."))};
  }
  if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
    return {failure(VuvezurOrovo::transcriptionFailed(
        "The number of audio arrays and seek offset indexes must be balanced."))};
  }
  if (audioArrays.empty()) return {};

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
      loadModels(false, stop);
    } catch (...) {
      return std::vector<TranscriptionOutcome>(audioArrays.size(),
                                               std::unexpected(std::current_exception()));
    }
  }

  std::vector<TranscriptionOutcome> outcomes(audioArrays.size(),
                                             std::unexpected(std::exception_ptr()));
  const std::weak_ptr<Dazivizi> weakSelf = weak_from_this();
  for (std::size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += step) {
    const std::size_t batchEnd = std::min(audioArrays.size(), batchStart + step);
    std::vector<std::jthread> children;
    children.reserve(batchEnd - batchStart);
    for (std::size_t i = batchStart; i < batchEnd; ++i) {
      TranscriptionCallback progress;
      if (callback) {
        progress = [callback, i](const TranscriptionProgress& report) {
          TranscriptionProgress copy = report;
          copy.windowId = static_cast<std::int64_t>(i);
          return callback(copy);
        };
      }
      SegmentDiscoveryCallback segments;
      if (seekOffsets) {
        const std::int64_t offset = (*seekOffsets)[i];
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
        segments = segmentDiscoveryCallback();
      }
      children.emplace_back([this, &audioArrays, &decodeOptionsArray, &outcomes, i, stop,
                             progress = std::move(progress), segments = std::move(segments)] {
        try {
          outcomes[i] = transcribe(audioArrays[i], decodeOptionsArray[i], progress, segments, stop);
        } catch (...) {
          outcomes[i] = std::unexpected(std::current_exception());
        }
      });
    }
    // The next batch starts once every child of this one has finished.
    children.clear();
  }
  return outcomes;
}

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

Dazivizi::DetectedLanguage Dazivizi::detectLanguage(const std::filesystem::path& audioPath,
                                                    std::stop_token stop) {
  auto buffer =
      AudioProcessor::loadAudio(audioPath, AudioInputConfig::ChannelMode::sumChannels(), 0, 30.0);
  return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024), stop);
}

Dazivizi::DetectedLanguage Dazivizi::detectLangauge(const std::vector<float>& audioArray,
                                                    std::stop_token stop) {
  if (modelState() != deriviz::ModelState::loaded) loadModels(false, stop);
  const auto decoder = textDecoder();
  if (!decoder->isModelMultilingual()) {
    throw VuvezurOrovo::decodingFailed("Language detection not supported for this model");
  }
  const auto languageTokenizer = tokenizer();
  if (!languageTokenizer) throw VuvezurOrovo::tokenizerUnavailable();

  DecodingOptions::Arguments arguments;
  arguments.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  const DecodingOptions options(arguments);
  const auto inputs =
      decoder->prepareDecoderInputs({languageTokenizer->specialTokens().startOfTranscriptToken});

  const std::int64_t window = windowSamples();
  const auto samples = audioProcessor()->padOrTrim(audioArray, 0, window);
  if (!samples) throw VuvezurOrovo::transcriptionFailed("Audio samples are nil");
  const auto mel = featureExtractor()->logMelSpectrogram(*samples, stop);
  if (!mel) throw VuvezurOrovo::transcriptionFailed("Mel output is nil");
  const auto encoded = audioEncoder()->encodeFeatures(*mel, stop);
  if (!encoded) throw VuvezurOrovo::transcriptionFailed("Encoder output is nil");

  GreedyTokenSampler sampler(platform::ml::Half(0.0f), languageTokenizer->specialTokens().endToken,
                             options);
  DecodingResult result;
  try {
    const auto* encoderOutput = std::any_cast<platform::ml::MultiArray>(&*encoded);
    if (encoderOutput == nullptr) throw VuvezurOrovo::decodingFailed("Input must be MLMultiArray");
    result = decoder->detectLanguage(*encoderOutput, *inputs, sampler, options,
                                     platform::ml::Half(0.0f), stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    throw VuvezurOrovo::decodingFailed("Language detection failed");
  }
  return {result.language, result.languageProbs};
}

}  // namespace dazivizi
