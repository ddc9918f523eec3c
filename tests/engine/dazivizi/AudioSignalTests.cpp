/*
 * Checks the engine's audio helpers on small synthetic signals: padding and trimming of windows,
 * RMS and relative energy, the voice gate over recent energies, and the energy-based voice
 * activity detector with its frames, ranges, clips and silences. It also covers channel-mode JSON
 * coding, seek clips derived from decoding options, and the AudioBuffer helpers for appending,
 * joining, converting and saving. EngineLogCapture sends the shared logger into a vector for one
 * test's lifetime, so tests can assert exact error lines. framesOf builds step signals of whole
 * frames, and ramp builds buffers in which every sample value encodes its channel and frame. Each
 * test builds its own inputs and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/audio/AudioInputConfig.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/audio/VoiceActivityDetector.h"
#include "engine/dazivizi/utilities/AudioBufferExtensions.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFile.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

namespace dazivizi {
namespace {

using ChannelMode = AudioInputConfig::ChannelMode;
using platform::AudioBuffer;

// Captures what the engine logger emits at debug level and above.
class EngineLogCapture {
 public:
  // The callback holds a pointer to this object, so the capture must stay alive for as long as the
  // test logs.
  EngineLogCapture() {
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback(
        [this](const std::string& line) { lines.push_back(line); });
  }
  // The callback is removed before the vector is destroyed, so the shared logger stops writing
  // into it. Level none leaves later tests silent unless they set their own level.
  ~EngineLogCapture() {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  // Every emitted line in order; tests compare these lines whole.
  std::vector<std::string> lines;
};

// ---- Windows ----

TEST(AudioWindow, PadsOrTrimsToTheWindowLength) {
  // Each case copies `copied` samples starting at `start`, then zero-fills up to `length`. For
  // example, 600000 samples read from 500000 leave 100000 to copy, followed by 380000 zeros. Ten
  // samples read from index 9 give one sample, then three zeros.
  struct Case {
    std::size_t samples;
    std::int64_t start, length;
    std::int64_t copied;  // then zeros up to the length
  };
  for (const auto& c : std::vector<Case>{{100000, 0, 480000, 100000},
                                         {600000, 0, 480000, 480000},
                                         {600000, 500000, 480000, 100000},
                                         {480000, 0, 480000, 480000},
                                         {10, 9, 4, 1}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " from " + std::to_string(c.start));
    std::vector<float> samples(c.samples);
    // Values run from 1 to 1000 and are never zero, so a copied sample cannot pass for padding.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000 + 1);
    const auto window = AudioProcessor::padOrTrimAudio(samples, c.start, c.length, true);
    ASSERT_TRUE(window.has_value());
    // The window always has exactly `length` elements, whatever the input size.
    ASSERT_EQ(window->shape(), (platform::ml::MultiArray::Shape{c.length}));
    const auto values = window->storage<float>();
    for (std::int64_t i = 0; i < c.length; ++i) {
      const float expected = i < c.copied ? samples[static_cast<std::size_t>(c.start + i)] : 0.0f;
      ASSERT_EQ(values[static_cast<std::size_t>(i)], expected) << i;
    }
  }
}

// A start equal to the size, a negative start and an empty input all give no window, through both
// the static and the object form.
TEST(AudioWindow, AStartOutsideTheSamplesGivesNoWindowAndAnErrorLine) {
  EngineLogCapture log;
  AudioProcessor processor;
  const std::vector<float> samples(100, 0.5f);
  for (auto [input, start] : std::vector<std::pair<std::vector<float>, std::int64_t>>{
           {samples, 100}, {samples, -1}, {{}, 0}}) {
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(input, start).has_value());
    EXPECT_FALSE(processor.padOrTrim(input, start, 480000).has_value());
  }
  // Three inputs times two calls give six identical error lines.
  EXPECT_EQ(log.lines, std::vector<std::string>(6, "startIndex is outside the buffer size"));
  // The object's form hands on the same window.
  const auto window = processor.padOrTrim(samples, 10, 50);
  ASSERT_TRUE(window.has_value());
  // The object form wraps its MultiArray in std::any, so the test unwraps it to compare values.
  const auto& array = std::any_cast<const platform::ml::MultiArray&>(*window);
  EXPECT_EQ(array.doubleValues(), AudioProcessor::padOrTrimAudio(samples, 10, 50)->doubleValues());
}

// ---- Energy ----

TEST(AudioEnergyMeasures, RootMeanSquarePeaksAndRelativeLevel) {
  // Worked example: the squares sum to 0.25 + 1 + 0.0625 + 0.25 = 1.5625, so the RMS is
  // sqrt(1.5625 / 4) = 0.625. The second field is the largest magnitude, 1.0. The third is 0.25,
  // the magnitude of the quietest sample.
  EXPECT_EQ(AudioProcessor::calculateEnergy({0.5f, -1.0f, 0.25f, -0.5f}),
            (AudioEnergy{std::sqrt(1.5625f / 4), 1.0f, 0.25f}));
  // An empty signal gives the default AudioEnergy instead of a division by zero.
  EXPECT_EQ(AudioProcessor::calculateEnergy({}), AudioEnergy{});
  struct Case {
    float level;
    std::optional<float> reference;
    float expected;
  };
  // Without a reference, the expected values fit a decibel scale from −60 dB (0.001) to 0 dB,
  // mapped onto 0 to 1. For example, 0.01 is −40 dB, a third of the way up, and anything quieter
  // than 0.001 clamps to 0. With a reference of 0.01 (−40 dB), 0.1 at −20 dB sits halfway to 0 dB,
  // giving 0.5.
  for (const auto& c : std::vector<Case>{{0.001f, {}, 0.0f},
                                         {0.0005f, {}, 0.0f},
                                         {0.01f, {}, 1.0f / 3},
                                         {0.1f, {}, 2.0f / 3},
                                         {1.0f, {}, 1.0f},
                                         {0.0f, {}, 0.0f},
                                         {1e-4f, 0.0f, 0.5f},  // a reference of 0 is −160 dB
                                         {0.1f, 0.01f, 0.5f}}) {
    // A constant signal's RMS is its level.
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy({c.level, -c.level}, c.reference),
                c.expected, 1e-5f)
        << c.level;
  }
}

// There is one energy value per tenth of a second. The cases fit this rule: take the newest
// seconds / 0.1 values, then examine the first max(10, n − 10) of them. With 30 values and 2 s,
// that is the newest 20 (indices 10 to 29), of which 10 to 19 are examined. With 8 values, all 8
// are examined; a negative or NaN duration examines none.
TEST(AudioEnergyMeasures, RecentRelativeEnergiesDecideVoice) {
  struct Case {
    std::size_t count;
    float seconds;
    std::size_t loudFrom, loudTo;  // the values examined are exactly these
  };
  for (const auto& c : std::vector<Case>{{30, 2.0f, 10, 20},
                                         {50, 5.0f, 0, 40},
                                         {8, 2.0f, 0, 8},
                                         {30, 0.5f, 25, 30},
                                         {30, -1.0f, 0, 0},
                                         {30, NAN, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " values, " + std::to_string(c.seconds) + " s");
    for (std::size_t i = 0; i < c.count; ++i) {
      // A single 0.5 value among 0.1 values, against a threshold of 0.3, makes the answer depend
      // only on whether index i is examined.
      std::vector<float> energies(c.count, 0.1f);
      energies[i] = 0.5f;
      const bool examined = i >= c.loudFrom && i < c.loudTo;
      EXPECT_EQ(AudioProcessor::isVoiceDetected(energies, c.seconds, 0.3f), examined) << i;
    }
  }
}

// ---- Voice activity ----

std::vector<float> framesOf(std::int64_t length, const std::vector<float>& levels) {
  // Appends `length` samples of each level in turn, so each level fills whole frames when length
  // equals the frame size.
  std::vector<float> samples;
  for (float level : levels) samples.insert(samples.end(), static_cast<std::size_t>(length), level);
  return samples;
}

TEST(EnergyVoiceActivity, FramesCoverTheSignalAndTheThresholdIsStrict) {
  const EnergyVAD vad;
  // Defaults: 1600-sample frames, a tenth of a second at 16 kHz, with no overlap.
  EXPECT_EQ(vad.frameLengthSamples(), 1600);
  EXPECT_EQ(vad.frameOverlapSamples(), 0);
  EXPECT_EQ(vad.energyThreshold(), 0.02f);
  EXPECT_EQ(vad.voiceActivity(std::vector<float>(16000, 0.5f)).size(), 10u);
  // A trailing partial frame still counts: 16001 samples make 11 frames, the last holding one
  // sample.
  EXPECT_EQ(vad.voiceActivity(std::vector<float>(16001, 0.5f)), std::vector<bool>(11, true));
  // The threshold is strict: a frame at exactly 0.02 is silent, and one at 0.0201 is voiced.
  EXPECT_EQ(vad.voiceActivity(framesOf(1600, {0.02f, 0.0201f})), (std::vector<bool>{false, true}));
  // withSeconds converts durations at the given rate: 0.05 s × 8000 = 400 samples and 0.025 s ×
  // 8000 = 200.
  EXPECT_EQ(EnergyVAD::withSeconds(8000, 0.05f, 0.025f).frameLengthSamples(), 400);
  EXPECT_EQ(EnergyVAD::withSeconds(8000, 0.05f, 0.025f).frameOverlapSamples(), 200);
  // A zero frame length is refused at construction.
  EXPECT_THROW(EnergyVAD(16000, 0), std::invalid_argument);
}

TEST(EnergyVoiceActivity, EmptyAndSilentSignals) {
  const EnergyVAD vad;
  const std::vector<float> empty;
  EXPECT_TRUE(vad.voiceActivity(empty).empty());
  EXPECT_TRUE(vad.calculateActiveChunks(empty).empty());
  EXPECT_FALSE(vad.findLongestSilence(vad.voiceActivity(empty)).has_value());
  EXPECT_TRUE(vad.voiceActivityClipTimestamps(empty).empty());
  // With no voiced frame, the seek clips are one clip over the whole input, even an empty one,
  // rather than no clips. The silent 5000 samples below give {0, 5000}.
  EXPECT_EQ(vad.calculateNonSilentSeekClips(empty), (std::vector<SeekClip>{{0, 0}}));
  const std::vector<float> silent(5000, 0.001f);
  // A level of 0.001 lies under the threshold, so no chunk is found.
  EXPECT_TRUE(AudioProcessor::calculateNonSilentChunks(silent).empty());
  EXPECT_EQ(vad.calculateNonSilentSeekClips(silent), (std::vector<SeekClip>{{0, 5000}}));
}

TEST(EnergyVoiceActivity, VoicedFramesMergeIntoRangesAndClips) {
  const EnergyVAD vad;
  // Frames 0–2 and 4–5 are voiced; frame 3 is silent.
  const auto samples = framesOf(1600, {0.5f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f});
  // Voiced frames merge into half-open sample ranges: frames 0–2 span 0 to 4800, and frames 4–5
  // span 6400 to 9600.
  EXPECT_EQ(vad.calculateActiveChunks(samples),
            (std::vector<SampleRange>{{0, 4800}, {6400, 9600}}));
  // The same ranges in seconds at 16 kHz, flattened into start and end values: 4800 / 16000 = 0.3
  // and 6400 / 16000 = 0.4.
  EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0, 0.3f, 0.4f, 0.6f}));
  EXPECT_EQ(vad.calculateSeekTimestamps(samples),
            (std::vector<SeekTimestamp>{{0, 0.3f}, {0.4f, 0.6f}}));
  EXPECT_EQ(vad.calculateNonSilentSeekClips(samples),
            (std::vector<SeekClip>{{0, 4800}, {6400, 9600}}));
  EXPECT_EQ(vad.voiceActivityAsync(samples).get(), vad.voiceActivity(samples));
  // Frame index 3 starts at 3 × 1600 = 4800 samples, which is 0.3 s.
  EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);
  EXPECT_EQ(vad.voiceActivityIndexToSeconds(3), 0.3f);

  // The overlap reaches into the next frame for the judgement only: frame 2 is loud because of
  // samples in frame 3, yet its range ends where the frame does.
  const EnergyVAD overlapping(16000, 1600, 800);
  // Five frames of 1600, with the loud samples at 4800–5599, all inside frame 3. Frame 2 covers
  // 3200–4799, and its 800-sample overlap reaches up to 5599.
  std::vector<float> quiet(8000, 0.0f);
  for (std::size_t i = 4800; i < 5600; ++i) quiet[i] = 0.5f;
  EXPECT_EQ(overlapping.voiceActivity(quiet), (std::vector<bool>{false, false, true, true, false}));
  // Frames 2 and 3 merge into one range from frame 2's start to frame 3's end, 3200 to 6400, with
  // no overlap added.
  EXPECT_EQ(overlapping.calculateActiveChunks(quiet), (std::vector<SampleRange>{{3200, 6400}}));

  // Another rate reports its own seconds, but seek clips are samples at 16 kHz.
  const EnergyVAD slow(8000, 800);
  // At 8000 Hz with 800-sample frames, the voiced second frame covers 0.1 to 0.2 s, which at 16
  // kHz is samples 1600 to 3200.
  const auto slowSamples = framesOf(800, {0.0f, 0.5f});
  EXPECT_EQ(slow.voiceActivityClipTimestamps(slowSamples), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(slow.calculateNonSilentSeekClips(slowSamples), (std::vector<SeekClip>{{1600, 3200}}));
}

// The answer is a half-open range of frame indices, not of samples.
TEST(EnergyVoiceActivity, LongestSilenceIsTheEarliestOfTheLongest) {
  const EnergyVAD vad;
  using Activity = std::vector<bool>;
  // Two silent runs of two frames tie, and the earlier one, frames 1 to 3, wins.
  EXPECT_EQ(vad.findLongestSilence(Activity{true, false, false, true, false, false}),
            (SampleRange{1, 3}));
  // The run 3–6 is longer than 0–2, so it wins even though it comes later.
  EXPECT_EQ(vad.findLongestSilence(Activity{false, false, true, false, false, false}),
            (SampleRange{3, 6}));
  // With no silent frame there is no range.
  EXPECT_FALSE(vad.findLongestSilence(Activity{true, true}).has_value());
}

// 1000 samples in chunks of 800: chunk 0 is full and chunk 1 holds the last 200 samples. Chunk 2
// lies wholly past the end and reads as silent rather than indexing out of range. A negative chunk
// count gives no chunks.
TEST(EnergyVoiceActivity, FramesPastTheSignalAreSilentNotOutOfRange) {
  const std::vector<float> samples(1000, 0.5f);
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 3, 800),
            (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(AudioProcessor::calculateVoiceActivityInChunks(samples, -1, 800).empty());
}

// ---- Channel modes ----

TEST(ChannelModeCoding, RoundTripsAndRefusesOtherShapes) {
  // A default input configuration sums channels with no selection given.
  EXPECT_EQ(AudioInputConfig().channelMode, ChannelMode::sumChannels());
  struct Case {
    ChannelMode mode;
    const char* json;
  };
  // Each mode encodes as a single key naming its case, with the argument under "_0". sumChannels
  // without a selection encodes as an empty object, and each JSON decodes back to the same mode.
  for (const auto& c :
       std::vector<Case>{{ChannelMode::specificChannel(2), R"({"specificChannel":{"_0":2}})"},
                         {ChannelMode::sumChannels({{0, 1}}), R"({"sumChannels":{"_0":[0,1]}})"},
                         {ChannelMode::sumChannels(), R"({"sumChannels":{}})"}}) {
    EXPECT_EQ(c.mode.encode().dump(), c.json);
    EXPECT_EQ(ChannelMode::decode(deriviz::Json::parse(c.json)), c.mode);
  }
  auto decode = [](const char* json) { return ChannelMode::decode(deriviz::Json::parse(json)); };
  // A null argument decodes as no selection.
  EXPECT_EQ(decode(R"({"sumChannels":{"_0":null}})"), ChannelMode::sumChannels());
  // An unrecognised key beside exactly one case key is ignored. No case key, or two case keys,
  // fail with the key-count error below.
  EXPECT_EQ(decode(R"({"specificChannel":{"_0":1},"extra":5})"), ChannelMode::specificChannel(1));
  for (const char* bad : {R"({})", R"({"specificChannel":{"_0":1},"sumChannels":{}})"}) {
    try {
      decode(bad);
      ADD_FAILURE() << bad;
    } catch (const deriviz::DecodingError& error) {
      EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    }
  }
  // A missing channel number, or a selection that is not an array of numbers, fails to decode.
  EXPECT_THROW(decode(R"({"specificChannel":{}})"), deriviz::DecodingError);
  EXPECT_THROW(decode(R"({"sumChannels":{"_0":"all"}})"), deriviz::DecodingError);

  // Equal selections need not be equal values; devices are equal only by id and name.
  EXPECT_NE(ChannelMode::sumChannels(), ChannelMode::sumChannels({{}}));
  // The order of the selection counts for equality.
  EXPECT_NE(ChannelMode::sumChannels({{0, 1}}), ChannelMode::sumChannels({{1, 0}}));
  // Devices with equal ids but different names are unequal.
  EXPECT_NE((AudioDevice{7, "Microphone"}), (AudioDevice{7, "Headset"}));
  // Equal modes hash equally.
  EXPECT_EQ(std::hash<ChannelMode>{}(ChannelMode::sumChannels({{0, 1}})),
            std::hash<ChannelMode>{}(ChannelMode::sumChannels({{0, 1}})));
}

// ---- Seek clips ----

TEST(SeekClips, ClipTimestampsBecomeSamplePairs) {
  // Timestamps in seconds pair up as start and end and become sample offsets at 16 kHz. An
  // unpaired last start runs to `frames`, and no timestamps at all give one clip over every frame.
  // For example, {0, 1, 2} gives 0–16000, then 32000–100000.
  struct Case {
    std::vector<float> timestamps;
    std::vector<SeekClip> expected;
  };
  const std::int64_t frames = 100000;
  // The largest int64, which is the sample an infinite timestamp is expected to become.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // An end before its start (5 then 1) is kept as given. About half a sample on either side of
  // zero gives 1 and −1, so negatives are not clamped. NaN becomes 0.
  for (const auto& c : std::vector<Case>{
           {{}, {{0, frames}}},
           {{2.5f}, {{40000, frames}}},
           {{0, 1, 2}, {{0, 16000}, {32000, frames}}},
           {{5, 1}, {{80000, 16000}}},
           {{0.00003125f, -0.00003125f}, {{1, -1}}},
           {{NAN, INFINITY}, {{0, top}}},
       }) {
    DecodingOptions::Arguments arguments;
    arguments.clipTimestamps = c.timestamps;
    // prepareSeekClips takes the total frame count, which serves as the end of an open clip.
    EXPECT_EQ(DecodingOptions(arguments).prepareSeekClips(frames), c.expected)
        << c.timestamps.size();
  }
}

// ---- Buffers ----

AudioBuffer ramp(std::uint32_t channels, std::uint32_t frames, float base) {
  // A 16 kHz buffer with room for `frames`; the length is set explicitly so those frames count as
  // filled. Sample values are base + 100 × channel + frame, so each value tells where it came
  // from.
  AudioBuffer buffer(16000, channels, frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t f = 0; f < frames; ++f) buffer.channel(c)[f] = base + 100.0f * c + f;
  }
  return buffer;
}

// Copies one channel's samples into a vector for comparison.
std::vector<float> channelOf(const AudioBuffer& buffer, std::uint32_t c) {
  const auto channel = buffer.channel(c);
  return {channel.begin(), channel.end()};
}

TEST(AudioBufferAppending, GrowsCopiesEveryChannelAndRefusesWithoutChange) {
  EngineLogCapture log;
  AudioBuffer buffer = ramp(2, 3, 0);
  // 25 frames into room for none: the buffer grows, nothing is cut off.
  ASSERT_TRUE(appendContents(buffer, ramp(2, 25, 1000)));
  EXPECT_EQ(buffer.frameLength(), 28u);
  // Channel 1's last frame is source frame 24 of base 1000: 1000 + 100 + 24 = 1124.
  EXPECT_EQ(channelOf(buffer, 1)[27], 1124.0f);
  // The original frames stay at the front.
  EXPECT_EQ(channelOf(buffer, 0)[2], 2.0f);

  const auto before = channelOf(buffer, 0);
  // Five plus ten frames exceed the twelve in the source, so nothing is appended.
  EXPECT_FALSE(appendContents(buffer, ramp(2, 12, 0), 5, 10));
  // A mono source does not match the stereo buffer.
  EXPECT_FALSE(appendContents(buffer, ramp(1, 4, 0)));
  // Both refusals leave the contents untouched and log one line each.
  EXPECT_EQ(channelOf(buffer, 0), before);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"Insufficient audio in buffer", "Format mismatch"}));

  // Frames 5 to 11 fit exactly; the last value appended to channel 1 is 100 + 11 = 111.
  ASSERT_TRUE(appendContents(buffer, ramp(2, 12, 0), 5, 7));
  EXPECT_EQ(channelOf(buffer, 1).back(), 111.0f);
}

TEST(AudioBufferAppending, ConcatenatesInOrderOrNotAtAll) {
  // Joining keeps the order and sizes the result to the sum of the frames, 3 + 4 = 7.
  const auto joined = concatenating({ramp(1, 3, 0), ramp(1, 4, 10)});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->frameCapacity(), 7u);
  EXPECT_EQ(channelOf(*joined, 0), (std::vector<float>{0, 1, 2, 10, 11, 12, 13}));
  // An empty list, or buffers with different channel counts, give no buffer.
  EXPECT_FALSE(concatenating({}).has_value());
  EXPECT_FALSE(concatenating({ramp(1, 3, 0), ramp(2, 3, 0)}).has_value());

  // Only the first channel is returned: a ramp with base 5 gives 5, 6, 7.
  EXPECT_EQ(asFloatArray(ramp(2, 3, 5)), (std::vector<float>{5, 6, 7}));
  // A default-constructed buffer has no channel to return, so the call throws.
  EXPECT_THROW(asFloatArray(AudioBuffer()), VuvezurOrovo);
}

TEST(AudioBufferAppending, SavedBuffersReadBackInFoldersMadeOnTheWay) {
  platform::ml::testing::TemporaryModelFolder folder;
  // The intermediate folders do not exist yet; saveBuffer creates them.
  const auto path = folder.path() / "made" / "on the way" / "saved.wav";
  saveBuffer(ramp(2, 5, 0.125f), path);
  auto file = platform::AudioFile::openForReading(path);
  AudioBuffer read;
  // A read of up to 10 frames returns the 5 that were saved.
  ASSERT_EQ(file.read(read, 10), 5u);
  // Channel 1 values with a fractional part of 0.125 read back exactly.
  EXPECT_EQ(channelOf(read, 1), channelOf(ramp(2, 5, 0.125f), 1));
  // An unknown file extension is refused with the platform's audio file error.
  EXPECT_THROW(saveBuffer(ramp(1, 5, 0), folder.path() / "saved.xyz"), platform::AudioFileError);
}

TEST(ResultLists, FailuresBecomeAbsentInPlace) {
  using Result = std::expected<std::vector<int>, std::exception_ptr>;
  const std::vector<Result> results = {
      Result(std::vector<int>{1}),
      Result(std::unexpected(std::make_exception_ptr(VuvezurOrovo::transcriptionFailed()))),
      Result(std::vector<int>{})};
  // Successes keep their positions, the empty vector included, and the failure becomes nullopt.
  EXPECT_EQ(toOptionalArrays(results), (std::vector<std::optional<std::vector<int>>>{
                                           std::vector<int>{1}, std::nullopt, std::vector<int>{}}));
}

}  // namespace
}  // namespace dazivizi
