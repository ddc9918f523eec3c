/*
 * Builds TranscriptionTimings from an Arguments bundle and codes it as a JSON object. encode and
 * decode both walk one table of key and pointer-to-member pairs. The key names and their order are
 * therefore written once, and the two directions cannot drift apart.
 */
#include "engine/dazivizi/core/TranscriptionTimings.h"

#include <array>

namespace dazivizi {

namespace {

using Field = double TranscriptionTimings::*;

// A JSON key paired with the double member it names; `this->*field` or `timings.*field` reaches
// that member on a given object.
struct NamedField {
  std::string_view key;
  Field field;
};

// Declaration order, which is also the order of the document's keys.
constexpr std::array<NamedField, 34> kFields = {{
    {"pipelineStart", &TranscriptionTimings::pipelineStart},
    {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
    {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
    {"modelLoading", &TranscriptionTimings::modelLoading},
    {"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
    {"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
    {"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
    {"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
    {"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
    {"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
    {"audioLoading", &TranscriptionTimings::audioLoading},
    {"audioProcessing", &TranscriptionTimings::audioProcessing},
    {"logmels", &TranscriptionTimings::logmels},
    {"encoding", &TranscriptionTimings::encoding},
    {"prefill", &TranscriptionTimings::prefill},
    {"decodingInit", &TranscriptionTimings::decodingInit},
    {"decodingLoop", &TranscriptionTimings::decodingLoop},
    {"decodingPredictions", &TranscriptionTimings::decodingPredictions},
    {"decodingFiltering", &TranscriptionTimings::decodingFiltering},
    {"decodingSampling", &TranscriptionTimings::decodingSampling},
    {"decodingFallback", &TranscriptionTimings::decodingFallback},
    {"decodingWindowing", &TranscriptionTimings::decodingWindowing},
    {"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
    {"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
    {"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
    {"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
    {"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
    {"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
    {"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
    {"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
    {"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
    {"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
    {"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
    {"fullPipeline", &TranscriptionTimings::fullPipeline},
}};

}  // namespace

// Members not in this list keep their in-class initializers. For example,
// TranscriptionTimings(Arguments{.encoding = 2.5}) gives encoding 2.5 and every other listed field
// 0. It leaves pipelineStart and firstTokenTime at the largest double and inputAudioSeconds at
// 0.001.
TranscriptionTimings::TranscriptionTimings(const Arguments& a)
    : modelLoading(a.modelLoading),
      prewarmLoadTime(a.prewarmLoadTime),
      encoderLoadTime(a.encoderLoadTime),
      decoderLoadTime(a.decoderLoadTime),
      encoderSpecializationTime(a.encoderSpecializationTime),
      decoderSpecializationTime(a.decoderSpecializationTime),
      tokenizerLoadTime(a.tokenizerLoadTime),
      audioLoading(a.audioLoading),
      audioProcessing(a.audioProcessing),
      logmels(a.logmels),
      encoding(a.encoding),
      prefill(a.prefill),
      decodingInit(a.decodingInit),
      decodingLoop(a.decodingLoop),
      decodingPredictions(a.decodingPredictions),
      decodingFiltering(a.decodingFiltering),
      decodingSampling(a.decodingSampling),
      decodingFallback(a.decodingFallback),
      decodingWindowing(a.decodingWindowing),
      decodingKvCaching(a.decodingKvCaching),
      decodingWordTimestamps(a.decodingTimestampAlignment),
      decodingNonPrediction(a.decodingNonPrediction),
      totalAudioProcessingRuns(a.totalAudioProcessingRuns),
      totalLogmelRuns(a.totalLogmelRuns),
      totalEncodingRuns(a.totalEncodingRuns),
      totalDecodingLoops(a.totalDecodingLoops),
      totalKVUpdateRuns(a.totalKVUpdateRuns),
      totalTimestampAlignmentRuns(a.totalTimestampAlignmentRuns),
      totalDecodingFallbacks(a.totalDecodingFallbacks),
      totalDecodingWindows(a.totalDecodingWindows),
      fullPipeline(a.fullPipeline) {}

// Keys come out in table order, one per field, each written unconditionally. A field added to the
// struct but not to the table, with the array size raised to match, is neither written nor read.
deriviz::Json TranscriptionTimings::encode() const {
  deriviz::KeyedEncoder out;
  for (const auto& [key, field] : kFields) out.encode(key, this->*field);
  return std::move(out).finish();
}

TranscriptionTimings TranscriptionTimings::decode(const deriviz::Json& json,
                                                  std::string_view where) {
  deriviz::KeyedDecoder in(json, std::string(where));
  // Default construction only gives the loop an object to fill; every one of the 34 fields is then
  // overwritten.
  TranscriptionTimings timings;
  // Each key is read with decode rather than decodeIfPresent, so all are required. pipelineStart's
  // default of the largest double, for instance, never survives a decode.
  for (const auto& [key, field] : kFields) timings.*field = in.decode<double>(key);
  return timings;
}

}  // namespace dazivizi
