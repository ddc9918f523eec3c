/*
 * Checks how the transcription result encodes to JSON and decodes from it, and how its struct twin
 * handles the same keys. It also covers word flattening, segment logging, the timings report and
 * concurrent in-place changes. makeResult supplies a result whose two segments hold seven tokens,
 * so the counts in the report are known ahead of time. Log output is read through
 * EngineLogCapture, which hooks the shared engine logger for one test and sets it back to silent
 * afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dazivizi/core/TranscriptionResult.h"
#include "engine/dazivizi/core/TranscriptionResultStruct.h"
#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi {
namespace {

using deriviz::DecodingError;
using deriviz::Json;

// Fills only the fields these tests care about. Every other field keeps its default, and words
// stay absent unless passed.
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text,
                             std::vector<std::int64_t> tokens,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  return TranscriptionSegment{.id = id,
                              .start = start,
                              .end = end,
                              .text = std::move(text),
                              .tokens = std::move(tokens),
                              .words = std::move(words)};
}

// Builds two segments with ids 7 and 9 and tokens {1,2,3} and {4,5,6,7}, so the result holds 7
// tokens. seekTime stays empty unless a value is given.
std::shared_ptr<TranscriptionResult> makeResult(std::optional<float> seekTime = std::nullopt) {
  return std::make_shared<TranscriptionResult>(
      "Hello there.",
      std::vector<TranscriptionSegment>{segment(7, 0, 1.5f, " Hello", {1, 2, 3}),
                                        segment(9, 1.5f, 2.345f, " there.", {4, 5, 6, 7})},
      "en", TranscriptionTimings(), seekTime);
}

// Captures what the engine logger emits, at the given level.
class EngineLogCapture {
 public:
  // Sets the shared logger to the chosen level and sends each emitted line into lines. The
  // callback holds this, so the capture must outlive any logging it is meant to see.
  explicit EngineLogCapture(Logging::LogLevel level) {
    Logging::shared().setLogLevel(level);
    Logging::shared().setLoggingCallback(
        [this](const std::string& line) { lines.push_back(line); });
  }
  // Clears the callback, so no hook points at the destroyed object. It also drops the level to
  // none, so later tests log nothing.
  ~EngineLogCapture() {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  std::vector<std::string> lines;
};

// Keys must come out in declaration order. seekTime is written even when empty, as null, and as
// the number itself when set to 30.5.
TEST(TranscriptionResultTest, EncodesEveryKeyWithNullSeekTime) {
  auto result = makeResult();
  Json json = result->encode();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("text", "segments", "language", "timings", "seekTime"));
  EXPECT_EQ(json["text"], "Hello there.");
  EXPECT_TRUE(json["seekTime"].is_null());
  EXPECT_EQ(makeResult(30.5f)->encode()["seekTime"], 30.5);
}

// The encoding is round-tripped through dump and parse before decoding. decode then rejects a
// missing seekTime but accepts a null one, and each of the other four keys is required.
TEST(TranscriptionResultTest, DecodingNeedsTheSeekTimeKeyButAcceptsNull) {
  Json json = makeResult()->encode();
  auto decoded = TranscriptionResult::decode(Json::parse(json.dump()));
  EXPECT_EQ(decoded->seekTime(), std::nullopt);
  EXPECT_EQ(decoded->segments(), makeResult()->segments());
  EXPECT_EQ(decoded->encode(), json);
  json["seekTime"] = 12.25;
  // 12.25 is exact in float, so the double stored in JSON still compares equal after narrowing.
  EXPECT_EQ(TranscriptionResult::decode(json)->seekTime(), 12.25f);
  json.erase("seekTime");
  EXPECT_THROW(TranscriptionResult::decode(json), DecodingError);
  for (const char* key : {"text", "segments", "language", "timings"}) {
    Json missing = makeResult()->encode();
    missing.erase(key);
    EXPECT_THROW(TranscriptionResult::decode(missing), DecodingError) << key;
  }
}

// The struct form leaves seekTime out when empty, so the class decoder rejects its JSON. The
// struct decoder reads both its own JSON and the class's, and takes null as empty.
TEST(TranscriptionResultTest, StructTwinSharesKeysButLeavesOutAnEmptySeekTime) {
  TranscriptionResultStruct value{"hi", {}, "en", TranscriptionTimings(), std::nullopt};
  Json json = value.encode();
  EXPECT_FALSE(json.contains("seekTime"));
  EXPECT_EQ(TranscriptionResultStruct::decode(json).seekTime, std::nullopt);
  EXPECT_THROW(TranscriptionResult::decode(json), DecodingError);

  auto fromResult = TranscriptionResultStruct::decode(makeResult(4.5f)->encode());
  EXPECT_EQ(fromResult.text, "Hello there.");
  EXPECT_EQ(fromResult.seekTime, 4.5f);
  EXPECT_EQ(fromResult.segments.size(), 2u);
  EXPECT_EQ(TranscriptionResultStruct::decode(makeResult()->encode()).seekTime, std::nullopt);
}

// Segment 1 has no word list and segment 2 has an empty one. allWords must join only the words of
// segments 0 and 3, in segment order.
TEST(TranscriptionResultTest, AllWordsSkipsSegmentsWithoutWords) {
  WordTiming hello{" Hello", {1}, 0, 0.5f, 0.9f};
  WordTiming there{" there", {2}, 0.5f, 1, 0.8f};
  TranscriptionResult result(
      "",
      {segment(0, 0, 1, "a", {}, std::vector<WordTiming>{hello}), segment(1, 1, 2, "b", {}),
       segment(2, 2, 3, "c", {}, std::vector<WordTiming>{}),
       segment(3, 3, 4, "d", {}, std::vector<WordTiming>{there})},
      "en", TranscriptionTimings(), std::nullopt);
  EXPECT_EQ(result.allWords(), (std::vector<WordTiming>{hello, there}));
  EXPECT_TRUE(makeResult()->allWords().empty());
}

// Lines are numbered 0 and 1 by position, not by the ids 7 and 9, and the empty result logs
// nothing. 2.345f prints as 2.35 at two decimals. The double space is the separator followed by
// the text's own leading space.
TEST(TranscriptionResultTest, LogSegmentsNumbersByPosition) {
  EngineLogCapture capture(Logging::LogLevel::debug);
  makeResult()->logSegments();
  TranscriptionResult("", {}, "en", TranscriptionTimings(), std::nullopt).logSegments();
  EXPECT_THAT(capture.lines, ::testing::ElementsAre("[Segment 0] [0.00 --> 1.50]  Hello",
                                                    "[Segment 1] [1.50 --> 2.35]  there."));
}

// Every percentage is taken against fullPipeline of 2.5 s. For example, audioLoading of 0.5 s is
// 500 ms over one run, which is 20%. decodingPredictions of 1.0 s over 100 loops is 10 ms per run,
// which is 40%.
TEST(TranscriptionResultTest, TimingsReport) {
  TranscriptionTimings t({.audioLoading = 0.5,
                          .audioProcessing = 0.1,
                          .logmels = 0.2,
                          .encoding = 0.4,
                          .prefill = 0.02,
                          .decodingInit = 0.01,
                          .decodingLoop = 2.0,
                          .decodingPredictions = 1.0,
                          .decodingFiltering = 0.1,
                          .decodingSampling = 0.05,
                          .decodingFallback = 0.3,
                          .decodingWindowing = 0.03,
                          .decodingKvCaching = 0.2,
                          .decodingNonPrediction = 0.5,
                          .totalAudioProcessingRuns = 2,
                          .totalLogmelRuns = 2,
                          .totalEncodingRuns = 2,
                          .totalDecodingLoops = 100,
                          .totalKVUpdateRuns = 100,
                          .totalDecodingFallbacks = 2,
                          .totalDecodingWindows = 2,
                          .fullPipeline = 2.5});
  t.modelLoading = 3.25;
  t.prewarmLoadTime = 1.5;
  t.encoderLoadTime = 1.0;
  t.decoderLoadTime = 2.0;
  t.tokenizerLoadTime = 0.25;
  t.pipelineStart = 100.0;
  t.firstTokenTime = 100.75;
  t.inputAudioSeconds = 10.0;
  auto result = makeResult();
  result->setTimings(t);

  // Total Tokens 7 is counted from the two segments. Tokens per second is 100 loops over 2.5 s,
  // giving 40, and time to first token is 100.75 - 100. Real time factor is 2.5 / 10 and speed
  // factor is 10 / 2.5. Average loop per window is 2.0 s over 2 windows. Word Timestamps is zero
  // because that field was never set.
  std::vector<std::string> expected = {
      "---- Transcription Timings ----",
      "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 20.00%",
      "Audio Processing:      100.00 ms /      2 runs (   50.00 ms/run)  4.00%",
      "Mels:                  200.00 ms /      2 runs (  100.00 ms/run)  8.00%",
      "Encoding:              400.00 ms /      2 runs (  200.00 ms/run) 16.00%",
      "Matrices Init:          10.00 ms /      1 runs (   10.00 ms/run)  0.40%",
      "Prefill:                20.00 ms /      1 runs (   20.00 ms/run)  0.80%",
      "Decoding:             1000.00 ms /    100 runs (   10.00 ms/run) 40.00%",
      "Non-inference:         500.00 ms /    100 runs (    5.00 ms/run) 20.00%",
      "- Logit Filtering:     100.00 ms /    100 runs (    1.00 ms/run)  4.00%",
      "- Sampling:             50.00 ms /    100 runs (    0.50 ms/run)  2.00%",
      "- Kv Caching:          200.00 ms /    100 runs (    2.00 ms/run)  8.00%",
      "- Word Timestamps:       0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
      "- Windowing:            30.00 ms /      2 runs (   15.00 ms/run)  1.20%",
      "Fallbacks:             300.00 ms /      2 runs (  150.00 ms/run) 12.00%",
      "Decoding Full Loop:   2000.00 ms /    100 runs (   20.00 ms/run) 80.00%",
      "-------------------------------",
      "Model Load Time:               3.25 seconds",
      "- Prewarm:                     1.50 seconds",
      "- Encoder:                     1.00 seconds",
      "- Decoder:                     2.00 seconds",
      "- Tokenizer:                   0.25 seconds",
      "Inference Duration (Global):   2.50 seconds",
      "- Decoding Loop (Avg/window):  1.00 seconds",
      "- Audio Windows:               2.00",
      "Time to first token:           0.75 seconds",
      "Total Tokens:                  7",
      "Tokens per Second:             40.00 tok/s",
      "Real Time Factor:              0.250",
      "Speed Factor:                  4.000",
      "Fallbacks:                     2.0",
  };
  std::string joined;
  // The lines are joined with newlines and no trailing newline, which matches the form
  // timingsReport returns.
  for (const auto& line : expected) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(result->timingsReport(), joined);

  // At info level, logTimings emits the whole multi-line report as a single logged entry.
  EngineLogCapture capture(Logging::LogLevel::info);
  result->logTimings();
  EXPECT_THAT(capture.lines, ::testing::ElementsAre(joined));
}

// Default timings leave loops, windows and fullPipeline at zero. The window average is then 0/0
// and prints nan, and 0.001 s of audio over zero pipeline time prints inf. Formatting must not
// throw on either value.
TEST(TranscriptionResultTest, ReportOfAnEmptyRunPrintsInfinitiesWithoutFailing) {
  TranscriptionResult empty("", {}, "en", TranscriptionTimings(), std::nullopt);
  std::string report = empty.timingsReport();
  EXPECT_THAT(report, ::testing::HasSubstr("- Decoding Loop (Avg/window):  nan seconds"));
  EXPECT_THAT(report, ::testing::HasSubstr("Total Tokens:                  0"));
  EXPECT_THAT(report, ::testing::HasSubstr("Speed Factor:                  inf"));
  EXPECT_THAT(report, ::testing::HasSubstr("Fallbacks:                     0.0"));
}

// Four threads each run 300 rounds of appending a segment and bumping a counter through
// modifySegments and modifyTimings, mixed with text writes and language reads. Each closure's
// change must survive, which leaves 2 + 1200 segments and 1200 windows.
TEST(TranscriptionResultTest, ConcurrentInPlaceChangesOfOneFieldAreAllKept) {
  auto result = makeResult();
  constexpr int kThreads = 4;
  constexpr int kAppends = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // result is captured by reference and stays alive because each thread is joined before the
    // test ends.
    threads.emplace_back([&result, t] {
      for (int i = 0; i < kAppends; ++i) {
        result->modifySegments([t](std::vector<TranscriptionSegment>& segments) {
          segments.push_back(TranscriptionSegment{.id = t});
        });
        result->modifyTimings(
            [](TranscriptionTimings& timings) { timings.totalDecodingWindows += 1; });
        result->setText("text " + std::to_string(i));
        (void)result->language();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(result->segments().size(), 2u + kThreads * kAppends);
  EXPECT_EQ(result->timings().totalDecodingWindows, kThreads * kAppends);
}

}  // namespace
}  // namespace dazivizi
