/*
 * Pins the defaults of DecodingOptions, how its designated-initializer Arguments are stored, and
 * its JSON coding. Encoding leaves out absent optionals and writes the fields in a fixed order.
 * Decoding applies no defaults, requires certain keys and reports failures as DecodingError kinds.
 * DecodingTask is coded as an object keyed by its case name, and ChunkingStrategy as its exact
 * lowercase raw value.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/dazivizi/core/DecodingOptions.h"

namespace dazivizi {
namespace {

using deriviz::DecodingError;
using deriviz::Json;

TEST(DecodingOptionsTest, DefaultsAndDerivedValues) {
  DecodingOptions options;
  EXPECT_FALSE(options.verbose);
  EXPECT_EQ(options.task, DecodingTask::transcribe);
  EXPECT_EQ(options.language, std::nullopt);
  EXPECT_EQ(options.temperature, 0.0f);
  EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(options.temperatureFallbackCount, 5);
  EXPECT_EQ(options.sampleLength, 224);
  EXPECT_EQ(options.topK, 5);
  EXPECT_TRUE(options.usePrefillPrompt);
  EXPECT_TRUE(options.usePrefillCache);
  EXPECT_FALSE(options.detectLanguage);
  EXPECT_TRUE(options.supressTokens.empty());
  EXPECT_EQ(options.concurrentWorkerCount, 16);
  EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(options.logProbThreshold, -1.0f);
  EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(options.noSpeechThreshold, 0.6f);
  EXPECT_EQ(options.chunkingStrategy, std::nullopt);
  EXPECT_EQ(options.windowClipTime, 1.0f);
  EXPECT_TRUE(options.clipTimestamps.empty());
  EXPECT_EQ(options.promptTokens, std::nullopt);
  EXPECT_EQ(options.maxWindowSeek, std::nullopt);
}

TEST(DecodingOptionsTest, ArgumentsAreStoredAsGiven) {
  // Left unset, detectLanguage takes the opposite of usePrefillPrompt: turning the prompt off
  // makes it true, and an explicit value overrides that.
  EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = false}).detectLanguage);
  EXPECT_FALSE(
      DecodingOptions({.usePrefillPrompt = false, .detectLanguage = false}).detectLanguage);
  EXPECT_TRUE(DecodingOptions({.detectLanguage = true}).detectLanguage);
  // Values such as zero workers or a negative fallback count are stored unchanged, with no
  // clamping.
  EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = 0}).concurrentWorkerCount, 0);
  EXPECT_TRUE(
      DecodingOptions({.supressTokens = std::vector<std::int64_t>{}}).supressTokens.empty());
  // Passing nullopt explicitly removes a threshold that otherwise has a default.
  EXPECT_EQ(DecodingOptions({.compressionRatioThreshold = std::nullopt}).compressionRatioThreshold,
            std::nullopt);
  EXPECT_EQ(DecodingOptions({.temperatureFallbackCount = -3}).temperatureFallbackCount, -3);
}

TEST(DecodingOptionsTest, DefaultEncodingLeavesAbsentOptionalsOut) {
  Json json = DecodingOptions().encode();
  for (const char* key : {"language", "maxInitialTimestamp", "maxWindowSeek", "promptTokens",
                          "prefixTokens", "chunkingStrategy"}) {
    EXPECT_FALSE(json.contains(key)) << key;
  }
  // Empty vectors are still written as empty arrays; only nullopt fields are dropped.
  EXPECT_EQ(json["supressTokens"], Json::array());
  // The task is encoded as an object whose single key is the case name, with an empty object as
  // its value.
  EXPECT_EQ(json["task"].dump(), R"({"transcribe":{}})");
  // The exact dump pins key order and number formatting; whole floats such as 0.0 and 1.0 keep
  // their decimal point.
  EXPECT_EQ(json.dump(),
            R"({"verbose":false,"task":{"transcribe":{}},"temperature":0.0,)"
            R"("temperatureIncrementOnFallback":0.2,"temperatureFallbackCount":5,)"
            R"("sampleLength":224,"topK":5,"usePrefillPrompt":true,"usePrefillCache":true,)"
            R"("detectLanguage":false,"skipSpecialTokens":false,"withoutTimestamps":false,)"
            R"("wordTimestamps":false,"clipTimestamps":[],"windowClipTime":1.0,)"
            R"("suppressBlank":false,"supressTokens":[],"compressionRatioThreshold":2.4,)"
            R"("logProbThreshold":-1.0,"firstTokenLogProbThreshold":-1.5,)"
            R"("noSpeechThreshold":0.6,"concurrentWorkerCount":16})");
}

TEST(DecodingOptionsTest, RoundTripKeepsEveryField) {
  // Sets fields that are absent by default, an empty but present prefix list, and a removed
  // noSpeechThreshold, so the round trip has to preserve each kind.
  DecodingOptions original({.verbose = true,
                            .task = DecodingTask::translate,
                            .language = "ja",
                            .temperature = 0.3f,
                            .maxInitialTimestamp = 1.0f,
                            .maxWindowSeek = 32000,
                            .clipTimestamps = {0.5f, 2.25f},
                            .promptTokens = std::vector<std::int64_t>{1, 2},
                            .prefixTokens = std::vector<std::int64_t>{},
                            .supressTokens = std::vector<std::int64_t>{50362},
                            .noSpeechThreshold = std::nullopt,
                            .chunkingStrategy = ChunkingStrategy::vad});
  // Dumping and reparsing passes through text, so floats such as 0.3 must read back to the same
  // encoding.
  auto decoded = DecodingOptions::decode(Json::parse(original.encode().dump()));
  EXPECT_EQ(decoded.encode(), original.encode());
  EXPECT_EQ(decoded.task, DecodingTask::translate);
  EXPECT_EQ(decoded.language, "ja");
  EXPECT_EQ(decoded.clipTimestamps, (std::vector<float>{0.5f, 2.25f}));
  // An empty prefix list stays present and empty instead of becoming nullopt.
  EXPECT_EQ(decoded.prefixTokens, std::vector<std::int64_t>{});
  EXPECT_EQ(decoded.noSpeechThreshold, std::nullopt);
  EXPECT_EQ(decoded.chunkingStrategy, ChunkingStrategy::vad);
}

TEST(DecodingOptionsTest, DecodingAppliesNoDefaults) {
  Json json = DecodingOptions().encode();
  // Missing optional keys and an explicit null both decode to nullopt, even where the constructor
  // has a default. Unknown keys such as extra are ignored.
  json.erase("noSpeechThreshold");
  json.erase("compressionRatioThreshold");
  json["language"] = nullptr;
  json["extra"] = 1;
  auto decoded = DecodingOptions::decode(json);
  EXPECT_EQ(decoded.noSpeechThreshold, std::nullopt);
  EXPECT_EQ(decoded.compressionRatioThreshold, std::nullopt);
  EXPECT_EQ(decoded.language, std::nullopt);

  // Each of these keys is required: removing any one of them alone makes decode throw keyNotFound.
  for (const char* required : {"detectLanguage", "task", "supressTokens", "concurrentWorkerCount",
                               "clipTimestamps", "windowClipTime"}) {
    Json missing = DecodingOptions().encode();
    missing.erase(required);
    try {
      DecodingOptions::decode(missing);
      ADD_FAILURE() << required << " was not required";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << required;
    }
  }
  Json wrongKind = DecodingOptions().encode();
  // A string where a number is expected is rejected, not converted.
  wrongKind["topK"] = "5";
  EXPECT_THROW(DecodingOptions::decode(wrongKind), DecodingError);
  Json badStrategy = DecodingOptions().encode();
  // Strategy values are case-sensitive, and an unknown raw value counts as dataCorrupted rather
  // than keyNotFound.
  badStrategy["chunkingStrategy"] = "VAD";
  try {
    DecodingOptions::decode(badStrategy);
    ADD_FAILURE();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  }
}

TEST(DecodingTaskTest, DecodesFromExactlyOneCaseKey) {
  using Coding = deriviz::Coding<DecodingTask>;
  // Only the case key matters: the contents of its payload and an unrelated extra key are ignored,
  // as long as exactly one known case key is present.
  EXPECT_EQ(Coding::decode(Json::parse(R"({"translate":{"x":1}})"), "task"),
            DecodingTask::translate);
  EXPECT_EQ(Coding::decode(Json::parse(R"({"transcribe":{},"other":2})"), "task"),
            DecodingTask::transcribe);
  // No case key, both case keys, or only an unknown key all give the same message, with the coding
  // path that was passed in.
  for (const char* bad : {R"({})", R"({"transcribe":{},"translate":{}})", R"({"other":{}})"}) {
    try {
      Coding::decode(Json::parse(bad), "task");
      ADD_FAILURE() << bad;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
      EXPECT_EQ(error.codingPath(), "task");
    }
  }
  // The case value must be an object, and a bare string naming the case is rejected as well.
  EXPECT_THROW(Coding::decode(Json::parse(R"({"translate":1})"), "task"), DecodingError);
  EXPECT_THROW(Coding::decode(Json::parse(R"("translate")"), "task"), DecodingError);
  EXPECT_EQ(description(DecodingTask::translate), "translate");
  EXPECT_EQ(allDecodingTasks.size(), 2u);
}

TEST(ChunkingStrategyTest, RawValuesAreExact) {
  EXPECT_EQ(chunkingStrategy("vad"), ChunkingStrategy::vad);
  EXPECT_EQ(chunkingStrategy("none"), ChunkingStrategy::none);
  EXPECT_EQ(chunkingStrategy("VAD"), std::nullopt);
  // Encoding writes the same raw string that chunkingStrategy parses.
  EXPECT_EQ(deriviz::Coding<ChunkingStrategy>::encode(ChunkingStrategy::vad), Json("vad"));
}

}  // namespace
}  // namespace dazivizi
