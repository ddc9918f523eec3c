/*
 * Checks the timings record, its derived ratios, the state descriptions and the progress defaults.
 * Encoding writes 34 keys in a fixed order, and decoding needs every key with a numeric value. The
 * ratios are plain divisions, left as inf or nan when a denominator is zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/TranscriptionState.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"

namespace dazivizi {
namespace {

using deriviz::DecodingError;
using deriviz::Json;

TEST(TranscriptionTimingsTest, DefaultRecordEncodesEveryKeyInOrder) {
  Json json = TranscriptionTimings().encode();
  // The first two keys default to the largest double and inputAudioSeconds defaults to 0.001. The
  // remaining 31 keys are zero.
  ASSERT_EQ(json.size(), 34u);
  auto it = json.begin();
  EXPECT_EQ(it.key(), "pipelineStart");
  EXPECT_EQ(it->get<double>(), std::numeric_limits<double>::max());
  ++it;
  EXPECT_EQ(it.key(), "firstTokenTime");
  EXPECT_EQ(it->get<double>(), 1.7976931348623157e308);
  ++it;
  EXPECT_EQ(it.key(), "inputAudioSeconds");
  EXPECT_EQ(it->get<double>(), 0.001);
  int zeros = 0;
  for (++it; it != json.end(); ++it) zeros += it->get<double>() == 0 ? 1 : 0;
  EXPECT_EQ(zeros, 31);
  EXPECT_EQ(std::prev(json.end()).key(), "fullPipeline");
  EXPECT_TRUE(json.contains("decodingWordTimestamps"));
  EXPECT_TRUE(json.contains("totalKVUpdateRuns"));
}

TEST(TranscriptionTimingsTest, DerivedValuesAreRawDivisions) {
  TranscriptionTimings defaults;
  // With defaults, speed factor is 0.001 / 0 = inf and tokens per second is 0 / 0 = nan. Real time
  // factor is 0 / 0.001 = 0.
  EXPECT_TRUE(std::isinf(defaults.speedFactor()));
  EXPECT_TRUE(std::isnan(defaults.tokensPerSecond()));
  EXPECT_EQ(defaults.realTimeFactor(), 0);

  TranscriptionTimings timings({.totalDecodingLoops = 150, .fullPipeline = 3});
  timings.inputAudioSeconds = 30;
  // 30 s of audio processed in 3 s gives a speed factor of 10 and a real time factor of 0.1. 150
  // loops in 3 s gives 50 tokens per second.
  EXPECT_DOUBLE_EQ(timings.speedFactor(), 10);
  EXPECT_DOUBLE_EQ(timings.realTimeFactor(), 0.1);
  EXPECT_DOUBLE_EQ(timings.tokensPerSecond(), 50);
}

TEST(TranscriptionTimingsTest, TimestampAlignmentArgumentSetsWordTimestamps) {
  // decodingTimestampAlignment exists only as a constructor argument. It fills
  // decodingWordTimestamps and is never encoded under its own name.
  TranscriptionTimings timings({.decodingTimestampAlignment = 2.5});
  EXPECT_EQ(timings.decodingWordTimestamps, 2.5);
  EXPECT_EQ(timings.pipelineStart, std::numeric_limits<double>::max());
  EXPECT_EQ(timings.inputAudioSeconds, 0.001);
  Json json = timings.encode();
  EXPECT_FALSE(json.contains("decodingTimestampAlignment"));
  EXPECT_EQ(json["decodingWordTimestamps"], 2.5);
}

TEST(TranscriptionTimingsTest, DecodingNeedsEveryKeyAndIgnoresExtras) {
  TranscriptionTimings timings({.modelLoading = 1.25, .totalDecodingWindows = 4});
  // A large pipelineStart must survive dump and parse unchanged.
  timings.pipelineStart = 786'000'000.5;
  Json json = timings.encode();
  // The extra key is ignored on decode, so the re-encoding equals the original once the extra key
  // is removed.
  json["somethingElse"] = "ignored";
  auto decoded = TranscriptionTimings::decode(Json::parse(json.dump()));
  json.erase("somethingElse");
  EXPECT_EQ(decoded.encode(), json);

  json.erase("fullPipeline");
  EXPECT_THROW(TranscriptionTimings::decode(json), DecodingError);
  Json wrongKind = timings.encode();
  // A numeric field given as a string is rejected rather than converted.
  wrongKind["logmels"] = "1";
  EXPECT_THROW(TranscriptionTimings::decode(wrongKind), DecodingError);
}

TEST(TranscriptionStateTest, Descriptions) {
  EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
  EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
  EXPECT_EQ(description(TranscriptionState::finished), "Finished");
}

TEST(TranscriptionProgressTest, WindowIdDefaultsToZero) {
  // windowId is not passed and defaults to 0, and the empty temperature stays empty.
  TranscriptionProgress progress(TranscriptionTimings(), " hi", {50364, 220}, std::nullopt, -0.5f,
                                 1.2f);
  EXPECT_EQ(progress.windowId, 0);
  EXPECT_EQ(progress.temperature, std::nullopt);
  EXPECT_EQ(progress.tokens, (std::vector<std::int64_t>{50364, 220}));
}

}  // namespace
}  // namespace dazivizi
