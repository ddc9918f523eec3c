#pragma once

#include <limits>
#include <string_view>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// The running account of model loading and one transcription run: durations in seconds, two
// absolute times (seconds since 1 January 2001 UTC) and run counts, all doubles. Coded as one
// object with the 34 field names as keys, every key required.
struct TranscriptionTimings {
  // The initializer's arguments, each defaulting to 0. `decodingTimestampAlignment` sets the
  // field `decodingWordTimestamps`; `pipelineStart`, `firstTokenTime` and `inputAudioSeconds`
  // always start at their defaults.
  struct Arguments {
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double prefill = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingTimestampAlignment = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;
  };

  TranscriptionTimings() : TranscriptionTimings(Arguments{}) {}
  explicit TranscriptionTimings(const Arguments& arguments);

  double pipelineStart = std::numeric_limits<double>::max();
  double firstTokenTime = std::numeric_limits<double>::max();
  double inputAudioSeconds = 0.001;
  double modelLoading = 0;
  double prewarmLoadTime = 0;
  double encoderLoadTime = 0;
  double decoderLoadTime = 0;
  double encoderSpecializationTime = 0;
  double decoderSpecializationTime = 0;
  double tokenizerLoadTime = 0;
  double audioLoading = 0;
  double audioProcessing = 0;
  double logmels = 0;
  double encoding = 0;
  double prefill = 0;
  double decodingInit = 0;
  double decodingLoop = 0;
  double decodingPredictions = 0;
  double decodingFiltering = 0;
  double decodingSampling = 0;
  double decodingFallback = 0;
  double decodingWindowing = 0;
  double decodingKvCaching = 0;
  double decodingWordTimestamps = 0;
  double decodingNonPrediction = 0;
  double totalAudioProcessingRuns = 0;
  double totalLogmelRuns = 0;
  double totalEncodingRuns = 0;
  double totalDecodingLoops = 0;
  double totalKVUpdateRuns = 0;
  double totalTimestampAlignmentRuns = 0;
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0;
  double fullPipeline = 0;

  // Plain floating-point divisions, computed on each read.
  double speedFactor() const { return inputAudioSeconds / fullPipeline; }
  double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
  double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }

  deriviz::Json encode() const;
  static TranscriptionTimings decode(const deriviz::Json& json, std::string_view where = "");
};

}  // namespace dazivizi
