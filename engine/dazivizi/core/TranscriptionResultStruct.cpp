/*
 * Converts the plain five-field result to JSON and back. Unlike TranscriptionResult's encoding,
 * which writes a null seekTime, an empty seekTime is left out here, and a missing one reads back
 * as empty.
 */
#include "engine/dazivizi/core/TranscriptionResultStruct.h"

namespace dazivizi {

using deriviz::Json;
using deriviz::KeyedDecoder;
using deriviz::KeyedEncoder;

Json TranscriptionResultStruct::encode() const {
  KeyedEncoder out;
  out.encode("text", text);
  out.encode("segments", segments);
  out.encode("language", language);
  out.encode("timings", timings);
  out.encodeIfPresent("seekTime", seekTime);
  // The encoder is consumed by finish(), which hands over the built object.
  return std::move(out).finish();
}

TranscriptionResultStruct TranscriptionResultStruct::decode(const Json& json,
                                                            std::string_view where) {
  KeyedDecoder in(json, std::string(where));
  TranscriptionResultStruct result;
  result.text = in.decode<std::string>("text");
  result.segments = in.decode<std::vector<TranscriptionSegment>>("segments");
  result.language = in.decode<std::string>("language");
  result.timings = in.decode<TranscriptionTimings>("timings");
  // Only this key may be absent; the four read above it are required.
  result.seekTime = in.decodeIfPresent<float>("seekTime");
  return result;
}

}  // namespace dazivizi
