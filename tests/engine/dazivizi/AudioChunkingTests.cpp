/*
 * Tests that VADAudioChunker splits a sample vector into chunks no longer than a limit, cutting
 * inside silences and honouring clip timestamps given in seconds. It also tests that results
 * transcribed per chunk are moved onto the whole recording's time line. The cases assume 16 000
 * samples per second, so 400 000 samples is 25 s. Signals are a constant level with zeroed
 * stretches. Each chunk is reduced to a [start, end) span after its samples are checked against
 * the source. Failures are read back as VuvezurOrovo errors and as log lines through an engine log
 * capture.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/dazivizi/core/audio/AudioChunking.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"

namespace dazivizi {
namespace {

// The chunk length limit passed to chunkAll, which is 30 s at 16 000 samples per second.
constexpr std::int64_t kWindow = 480000;

// Voice (a loud constant) everywhere except the given silent sample ranges.
std::vector<float> signal(std::int64_t length,
                          std::vector<std::pair<std::int64_t, std::int64_t>> silences = {}) {
  std::vector<float> samples(static_cast<std::size_t>(length), 0.5f);
  for (const auto& [from, to] : silences) {
    // Silent ranges are [from, to) sample indices and must lie within length, since std::fill does
    // no bounds check.
    std::fill(samples.begin() + from, samples.begin() + to, 0.0f);
  }
  return samples;
}

// Clip timestamps are in seconds, so {10, 20} selects samples 160 000 to 320 000.
DecodingOptions clipped(std::vector<float> clipTimestamps) {
  DecodingOptions::Arguments arguments;
  arguments.clipTimestamps = std::move(clipTimestamps);
  return DecodingOptions(arguments);
}

// A chunk's half-open sample range, comparable so that EXPECT_EQ can compare whole vectors of
// them.
struct Span {
  std::int64_t start;
  std::int64_t end;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<Span> spans(const std::vector<AudioChunk>& chunks, const std::vector<float>& source) {
  std::vector<Span> made;
  for (const auto& chunk : chunks) {
    // The end comes from the chunk's sample count, so a chunk of the wrong length shows up as a
    // wrong span.
    const auto end = chunk.seekOffsetIndex + static_cast<std::int64_t>(chunk.audioSamples.size());
    // Every chunk is a faithful copy of its stretch of the source.
    EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(),
                           source.begin() + chunk.seekOffsetIndex));
    made.push_back({chunk.seekOffsetIndex, end});
  }
  return made;
}

// GoogleTest finds this PrintTo by argument-dependent lookup and uses it to print spans in failure
// messages.
void PrintTo(const Span& span, std::ostream* out) {
  *out << "[" << span.start << ", " << span.end << ")";
}

TEST(AudioChunkingTest, LongAudioIsCutAtSilencesAndItsTailIsOffered) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<DecodingOptions> options;
    std::vector<Span> chunks;
  };
  // In the 600 000 case the silence at 400 000..432 000 lies in the second half of the first
  // window, and its middle, 416 000, becomes the cut; the remaining 184 000 samples fit in one
  // window.
  const Case cases[] = {
      {"exactly one window, clip timestamps set: one chunk",
       signal(kWindow),
       clipped({10, 20}),
       {{0, kWindow}}},
      {"490 000 samples, voice throughout the second half: the 10 000-sample tail is a chunk",
       signal(490000),
       std::nullopt,
       {{0, kWindow}, {kWindow, 490000}}},
      {"600 000 samples, silence from 25 s to 27 s: cut at 26 s",
       signal(600000, {{400000, 432000}}),
       std::nullopt,
       {{0, 416000}, {416000, 600000}}},
      {"clip timestamps 10 s and 20 s on 60 s: only that stretch",
       signal(960000),
       clipped({10, 20}),
       {{160000, 320000}}},
      {"an odd count of clip timestamps runs to the end",
       signal(960000),
       clipped({50}),
       {{800000, 960000}}},
      {"a clip timestamp past the end gives nothing", signal(960000), clipped({100}), {}},
      {"a clip of one second or less gives nothing", signal(960000), clipped({10, 10.5f}), {}},
      {"a clip ending past the audio ends with it",
       signal(960000),
       clipped({50, 100}),
       {{800000, 960000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADAudioChunker chunker;
    EXPECT_EQ(spans(chunker.chunkAll(c.samples, kWindow, c.options), c.samples), c.chunks);
  }
}

TEST(AudioChunkingTest, TheCutLandsOnTheMiddleFrameOfTheLongestSilenceAndIsLogged) {
  const testing::EngineLogCapture log;
  // Silent frames 100 to 103 (end excluded) of the second half, and a longer run at 110 to 116.
  const auto samples = signal(600000, {{240000 + 100 * 1600, 240000 + 103 * 1600},
                                       {240000 + 110 * 1600, 240000 + 116 * 1600}});
  // Frames are 1600 samples counted from 240 000, half the window. The run at 110..116 is six
  // frames against three, so its middle frame, 110 + 6 / 2 = 113, is the cut.
  const auto chunks = VADAudioChunker().chunkAll(samples, kWindow, std::nullopt);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].seekOffsetIndex, 240000 + 113 * 1600);

  // A single four-frame run at 100..104 is cut at frame 100 + 4 / 2 = 102.
  const auto shortRun = signal(600000, {{240000 + 100 * 1600, 240000 + 104 * 1600}});
  EXPECT_EQ(VADAudioChunker().chunkAll(shortRun, kWindow, std::nullopt)[1].seekOffsetIndex,
            240000 + 102 * 1600);
  // Silence at 400 000..432 000 is frames 100..120, and frame 110 starts at sample 416 000, which
  // the log reports as 26.00 s.
  const auto atTwentySix = signal(600000, {{400000, 432000}});
  VADAudioChunker().chunkAll(atTwentySix, kWindow, std::nullopt);
  EXPECT_TRUE(log.contains("Found chunk from 0.00 to 26.00"));
}

TEST(AudioChunkingTest, AClipStartingOutsideTheAudioOrANonPositiveLimitFails) {
  const auto samples = signal(960000);
  // Returns the message of the thrown VuvezurOrovo after checking its case, or "no failure" if
  // chunkAll returns; other exception types propagate out of the test.
  const auto failure = [&](const DecodingOptions& options, std::int64_t limit) -> std::string {
    try {
      VADAudioChunker().chunkAll(samples, limit, options);
    } catch (const VuvezurOrovo& error) {
      EXPECT_EQ(error.errorCase(), VuvezurOrovo::Case::audioProcessingFailed);
      return error.message();
    }
    return "no failure";
  };
  // 70 s is sample 1 120 000, past the 960 000 samples, and -5 s falls before the start.
  EXPECT_EQ(failure(clipped({70, 80}), kWindow), "startIndex is outside the buffer size");
  EXPECT_EQ(failure(clipped({-5, 10}), kWindow), "startIndex is outside the buffer size");
  EXPECT_EQ(failure({}, 0), "maxChunkLength must be positive");
}

// One result holding one segment and one word, both spanning start to end seconds on the chunk's
// own time line.
std::shared_ptr<TranscriptionResult> resultWith(float start, float end) {
  TranscriptionSegment segment{.seek = 0, .start = start, .end = end, .text = " hi"};
  segment.words = std::vector<WordTiming>{{" hi", {1}, start, end, 0.5f}};
  return std::make_shared<TranscriptionResult>(" hi", std::vector{segment}, "en",
                                               TranscriptionTimings{}, std::nullopt);
}

TEST(AudioChunkingTest, ResultsMoveOntoTheWholeTimeLineAndFailedChunksAreLeftOut) {
  const testing::EngineLogCapture log;
  const auto r0 = resultWith(1.0f, 2.0f);
  const auto r2a = resultWith(0.5f, 1.5f);
  const auto r2b = resultWith(3.0f, 4.0f);
  // Chunk offsets are 0, 480 000 and 960 000 samples, which is 0, 30 and 60 s; the chunks need no
  // audio to shift results.
  const std::vector<AudioChunk> chunks = {{0, {}}, {kWindow, {}}, {2 * kWindow, {}}};
  const std::vector<TranscriptionOutcome> outcomes = {
      std::vector{r0},
      std::unexpected(std::make_exception_ptr(VuvezurOrovo::transcriptionFailed("boom"))),
      std::vector{r2a, r2b},
      // An outcome without a chunk is not read.
      std::vector{resultWith(0, 1)}};

  // Chunk 1 failed, so its error is logged and dropped, while the results of chunks 0 and 2 keep
  // their order.
  const auto merged = VADAudioChunker().updateSeekOffsetsForResults(outcomes, chunks);
  ASSERT_EQ(merged, (std::vector{r0, r2a, r2b}));
  EXPECT_EQ(r0->seekTime(), 0.0f);
  // Chunk 2 starts at 960 000 / 16 000 = 60 s. Its segment and word times of 3..4 therefore become
  // 63..64, and the segment's seek becomes the sample offset.
  EXPECT_EQ(r2a->seekTime(), 60.0f);
  const auto moved = r2b->segments()[0];
  EXPECT_EQ(moved.seek, 960000);
  EXPECT_FLOAT_EQ(moved.start, 63.0f);
  EXPECT_FLOAT_EQ(moved.end, 64.0f);
  EXPECT_FLOAT_EQ((*moved.words)[0].start, 63.0f);
  EXPECT_FLOAT_EQ((*moved.words)[0].end, 64.0f);
  EXPECT_TRUE(log.contains("Error transcribing chunk 1: boom"));
}

}  // namespace
}  // namespace dazivizi
