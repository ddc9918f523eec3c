/*
 * Builds and reports on the result of one transcription run. The constructor moves its five values
 * into their own locked properties, and the other methods read them back through those locks to
 * collect words, log segments, format a multi-line timing report, and convert the whole result to
 * and from JSON. Every reader works on a copy taken from a property's lock, so formatting and
 * logging happen outside the lock. Values taken from different properties or from separate reads
 * are not one common snapshot.
 */
#include "engine/dazivizi/core/TranscriptionResult.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/deriviz-core/TextDescription.h"

namespace dazivizi {

using deriviz::Json;
using deriviz::KeyedDecoder;
using deriviz::KeyedEncoder;
using deriviz::description::cFormat;

TranscriptionResult::TranscriptionResult(std::string text,
                                         std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(std::move(timings)),
      seekTime_(seekTime) {}

std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> words;
  // segments() hands back a copy, which the range-for keeps alive for the whole loop. Segments
  // with no word list are skipped, so a result where none has words gives an empty vector.
  for (const auto& segment : segments()) {
    if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
  }
  return words;
}

void TranscriptionResult::logSegments() const {
  // One copy of the segments serves every line, so the indices and the count stay consistent even
  // if another thread replaces the segments meanwhile.
  auto all = segments();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& segment = all[i];
    Logging::debug(fmt::format("[Segment {}] [{} --> {}] {}", i,
                               Logging::formatTimestamp(segment.start),
                               Logging::formatTimestamp(segment.end), segment.text));
  }
}

void TranscriptionResult::logTimings() const {
  Logging::info(timingsReport());
}

std::string TranscriptionResult::timingsReport() const {
  // Each value is read afresh under the timings' lock, as the report goes.
  auto timing = [this](double TranscriptionTimings::*field) {
    return timings_.read([field](const TranscriptionTimings& t) { return t.*field; });
  };
  using T = TranscriptionTimings;
  double decodingLoop = timing(&T::decodingLoop);
  double fullPipeline = timing(&T::fullPipeline);
  // Averaged over the audio-processing runs, the same count the report shows as the number of
  // audio windows.
  double averageDecodingLoop = decodingLoop / timing(&T::totalAudioProcessingRuns);
  // Both fields are points in time, and their difference is the delay from pipeline start to the
  // first token.
  double timeToFirstToken = timing(&T::firstTokenTime) - timing(&T::pipelineStart);
  double tokensPerSecond = timings_.read([](const T& t) { return t.tokensPerSecond(); });
  double realTimeFactor = timings_.read([](const T& t) { return t.realTimeFactor(); });
  // The speed factor is the reciprocal of the real-time factor; for example, a real-time factor of
  // 0.25 prints as a speed factor of 4.000.
  double speedFactor = 1.0 / realTimeFactor;
  std::size_t totalTokens = 0;
  for (const auto& segment : segments()) totalTokens += segment.tokens.size();
  // The larger of the decoding-loop and full-pipeline totals, times 1000, is the base handed to
  // every stage line, so all stage lines share one reference.
  double base = std::max(decodingLoop, fullPipeline) * 1000;

  // Each stage line is its padded label followed by what formatTimeWithPercentage makes of the
  // stage's time, its run count and the shared base.
  auto stage = [&](std::string_view label, double time, double runs) {
    return fmt::format("{}{}", label, Logging::formatTimeWithPercentage(time, runs, base));
  };
  auto seconds = [](std::string_view label, double value) {
    return std::string(label) + cFormat("%.2f", value) + " seconds";
  };

  // Stages without a counter pass 1 as their run count. The windowing line subtracts the
  // word-timestamp time, which already has its own line just above it.
  std::vector<std::string> lines = {
      "---- Transcription Timings ----",
      stage("Audio Load:          ", timing(&T::audioLoading), 1),
      stage("Audio Processing:    ", timing(&T::audioProcessing),
            timing(&T::totalAudioProcessingRuns)),
      stage("Mels:                ", timing(&T::logmels), timing(&T::totalLogmelRuns)),
      stage("Encoding:            ", timing(&T::encoding), timing(&T::totalEncodingRuns)),
      stage("Matrices Init:       ", timing(&T::decodingInit), 1),
      stage("Prefill:             ", timing(&T::prefill), 1),
      stage("Decoding:            ", timing(&T::decodingPredictions),
            timing(&T::totalDecodingLoops)),
      stage("Non-inference:       ", timing(&T::decodingNonPrediction),
            timing(&T::totalDecodingLoops)),
      stage("- Logit Filtering:   ", timing(&T::decodingFiltering), timing(&T::totalDecodingLoops)),
      stage("- Sampling:          ", timing(&T::decodingSampling), timing(&T::totalDecodingLoops)),
      stage("- Kv Caching:        ", timing(&T::decodingKvCaching), timing(&T::totalKVUpdateRuns)),
      stage("- Word Timestamps:   ", timing(&T::decodingWordTimestamps),
            timing(&T::totalTimestampAlignmentRuns)),
      stage("- Windowing:         ",
            timing(&T::decodingWindowing) - timing(&T::decodingWordTimestamps),
            timing(&T::totalDecodingWindows)),
      stage("Fallbacks:           ", timing(&T::decodingFallback),
            timing(&T::totalDecodingFallbacks)),
      stage("Decoding Full Loop:  ", decodingLoop, timing(&T::totalDecodingLoops)),
      "-------------------------------",
      seconds("Model Load Time:               ", timing(&T::modelLoading)),
      seconds("- Prewarm:                     ", timing(&T::prewarmLoadTime)),
      seconds("- Encoder:                     ", timing(&T::encoderLoadTime)),
      seconds("- Decoder:                     ", timing(&T::decoderLoadTime)),
      seconds("- Tokenizer:                   ", timing(&T::tokenizerLoadTime)),
      seconds("Inference Duration (Global):   ", fullPipeline),
      seconds("- Decoding Loop (Avg/window):  ", averageDecodingLoop),
      "- Audio Windows:               " + cFormat("%.2f", timing(&T::totalAudioProcessingRuns)),
      seconds("Time to first token:           ", timeToFirstToken),
      fmt::format("Total Tokens:                  {}", totalTokens),
      "Tokens per Second:             " + cFormat("%.2f", tokensPerSecond) + " tok/s",
      "Real Time Factor:              " + cFormat("%.3f", realTimeFactor),
      "Speed Factor:                  " + cFormat("%.3f", speedFactor),
      "Fallbacks:                     " +
          deriviz::description::ofDouble(timing(&T::totalDecodingFallbacks)),
  };
  // Lines are joined with single newlines, so the report ends without a trailing newline.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Json TranscriptionResult::encode() const {
  // Keys follow the constructor's order. The five locked properties are encoded one after another,
  // each on its own, so a concurrent change between them can leave the object mixing states.
  Json object = Json::object();
  object["text"] = text_.encode();
  object["segments"] = segments_.encode();
  object["language"] = language_.encode();
  object["timings"] = timings_.encode();
  object["seekTime"] = seekTime_.encode();
  return object;
}

std::shared_ptr<TranscriptionResult> TranscriptionResult::decode(const Json& json,
                                                                 std::string_view where) {
  // Reads the keys in the constructor's order and builds a new shared result. A null seekTime
  // becomes an empty optional, and the other four values are moved into the constructor.
  KeyedDecoder in(json, std::string(where));
  auto text = in.decode<std::string>("text");
  auto segments = in.decode<std::vector<TranscriptionSegment>>("segments");
  auto language = in.decode<std::string>("language");
  auto timings = in.decode<TranscriptionTimings>("timings");
  auto seekTime = in.decodeNullable<float>("seekTime");
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                               std::move(language), std::move(timings), seekTime);
}

}  // namespace dazivizi
