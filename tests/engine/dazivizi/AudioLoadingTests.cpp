/*
 * Tests how AudioProcessor loads audio files as 16 kHz mono samples. Files at other rates and
 * channel counts are written with generated tones into a temporary folder, then read back and
 * checked by length, peak frequency and level. Further cases compare ranged, segmented and
 * block-wise reads with one whole read. Others check errors for missing, unreadable and
 * misreported files, loading several files at once, and the lower-level steps of mixing to mono
 * and copying a buffer into a vector. messageOf turns an engine error into "case: message" so
 * failures compare as strings.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFile.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "tests/modules/recorder/Spectrum.h"

namespace dazivizi {
namespace {

using ChannelMode = AudioInputConfig::ChannelMode;
using platform::AudioBuffer;
namespace fs = std::filesystem;

// A tone per channel (0 Hz: silence), `seconds` long.
AudioBuffer tones(double rate, std::vector<double> frequencies, double seconds,
                  float amplitude = 0.5f) {
  // The frame count is rounded, so 0.01 s at 44 100 Hz gives 441 frames. Channel c carries a sine
  // at frequencies[c], and 0 Hz gives sin(0) = 0 throughout.
  const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
  AudioBuffer buffer(rate, static_cast<std::uint32_t>(frequencies.size()), frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < frequencies.size(); ++c) {
    auto channel = buffer.channel(c);
    for (std::uint32_t i = 0; i < frames; ++i) {
      channel[i] = amplitude *
                   static_cast<float>(std::sin(2 * std::numbers::pi * frequencies[c] * i / rate));
    }
  }
  return buffer;
}

// Only VuvezurOrovo is caught; a platform error or any other exception passes straight through to
// the test.
std::string messageOf(const std::function<void()>& load) {
  try {
    load();
  } catch (const VuvezurOrovo& error) {
    return std::string(VuvezurOrovo::caseName(error.errorCase())) + ": " + error.message();
  }
  return "no error";
}

class AudioLoadingTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so its own temporary folder; writing a name twice within
  // one test reuses the same path.
  fs::path write(const std::string& name, const AudioBuffer& buffer) {
    const auto path = folder.path() / name;
    platform::writeAudioFile(buffer, path);
    return path;
  }
  platform::ml::testing::TemporaryModelFolder folder;
};

TEST_F(AudioLoadingTest, ConvertedFilesComeBackAtSixteenKilohertzWithTheirTone) {
  struct Case {
    const char* name;
    double rate;
    std::vector<double> channels;
    ChannelMode mode;
    double expectedPeak;
  };
  // Two seconds at any input rate should come back as about 32 000 samples. The cases cover
  // summing, a chosen channel, an out-of-range index that falls back to channel 0, and a listed
  // channel.
  const std::vector<Case> cases = {
      {"44.1 kHz stereo, summed", 44100, {1000, 1000}, ChannelMode::sumChannels(), 1000},
      {"48 kHz mono", 48000, {700}, ChannelMode::sumChannels(), 700},
      {"8 kHz mono", 8000, {300}, ChannelMode::sumChannels(), 300},
      {"right channel", 44100, {440, 1500}, ChannelMode::specificChannel(1), 1500},
      {"left channel for an index out of range",
       44100,
       {440, 1500},
       ChannelMode::specificChannel(5),
       440},
      {"listed channel", 22050, {440, 1500, 2500}, ChannelMode::sumChannels({{2}}), 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write("tone.wav", tones(c.rate, c.channels, 2.0));
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path, c.mode);
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000, 1);
    EXPECT_NEAR(quorvane::testing::peakFrequency(samples, 16000, 100, 4000, 10), c.expectedPeak,
                10);
    // The level survives mixing and resampling: a 0.5 sine has a peak near 0.5.
    float peak = 0;
    // The first and last 1000 samples are skipped, so only the steady middle of the tone counts
    // toward the peak.
    for (std::size_t i = 1000; i + 1000 < samples.size(); ++i) {
      peak = std::max(peak, std::fabs(samples[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.02f);
  }
}

TEST_F(AudioLoadingTest, SixteenKilohertzMonoComesBackSampleForSampleWhateverTheMode) {
  // A 16 kHz mono file needs no conversion. Channel index 3 does not exist, yet the result must
  // still equal the written samples exactly.
  AudioBuffer buffer = tones(16000, {0}, 0.5);
  auto channel = buffer.channel(0);
  for (std::size_t i = 0; i < channel.size(); ++i) {
    channel[i] = static_cast<float>((i * 37) % 101) / 128.0f - 0.39f;  // exact in 32-bit float
  }
  const auto path = write("mono.wav", buffer);
  const auto samples = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(3));
  EXPECT_EQ(samples, std::vector<float>(channel.begin(), channel.end()));
}

TEST_F(AudioLoadingTest, RangesAndSegmentsJoinWithoutGapsOrRepeats) {
  // Ten seconds of a counting ramp, so every sample says where it came from.
  AudioBuffer buffer(16000, 1, 160000);
  buffer.setFrameLength(160000);
  auto channel = buffer.channel(0);
  // Dividing by 262 144 keeps all 160 000 values distinct and below 1.
  for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = static_cast<float>(i) / 262144.0f;
  const auto path = write("ramp.wav", buffer);
  const std::vector<float> all(channel.begin(), channel.end());

  // Segments of 0.7 s share their boundaries: the joined samples equal one read.
  EXPECT_EQ(
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 0, std::nullopt, 0.7),
      all);
  // An end past the file reads to its end; a start at or after the end reads nothing.
  const auto tail =
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 8.5, 30.0, 0.3);
  // A start of 8.5 s is sample 8.5 × 16 000 = 136 000, and the 30 s end is cut to the file's 160
  // 000 samples.
  EXPECT_EQ(tail, std::vector<float>(all.begin() + 136000, all.end()));
  // A start of 12 s lies past the 10 s file, and a start equal to the end gives an empty range.
  EXPECT_TRUE(
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 12.0).empty());
  EXPECT_TRUE(
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 4.0, 4.0).empty());

  // A converted file read in short segments keeps its length and tone across the seams.
  const auto converted = write("tone.wav", tones(44100, {1000, 1000}, 3.0));
  const auto segmented = AudioProcessor::loadAudioAsFloatArray(
      converted, ChannelMode::sumChannels(), 0, std::nullopt, 1.0);
  // 3 s at 44.1 kHz becomes about 48 000 samples at 16 kHz; three samples of slack allow for
  // rounding at the segment seams.
  EXPECT_NEAR(static_cast<double>(segmented.size()), 48000, 3);
  EXPECT_NEAR(quorvane::testing::peakFrequency(segmented, 16000, 100, 4000, 10), 1000, 10);
}

TEST_F(AudioLoadingTest, BlocksOfAConvertedFileJoinLikeOneRead) {
  // Two separate readers on one file, so the block-wise read does not begin where the whole read
  // stopped.
  const auto path = write("tone.wav", tones(48000, {440, 440}, 1.0));
  auto whole = platform::AudioFile::openForReading(path);
  auto blocks = platform::AudioFile::openForReading(path);
  const auto once = AudioProcessor::loadAudio(whole);
  const auto inBlocks =
      AudioProcessor::loadAudio(blocks, ChannelMode::sumChannels(), 0, std::nullopt, 1000);
  // One second at 48 kHz gives 16 000 frames at 16 kHz in both reads.
  ASSERT_EQ(once.frameLength(), 16000u);
  ASSERT_EQ(inBlocks.frameLength(), 16000u);
  for (std::uint32_t i = 0; i < once.frameLength(); ++i) {
    ASSERT_NEAR(inBlocks.channel(0)[i], once.channel(0)[i], 1e-6f) << i;
  }
  // Asked for more than is left, the reader stops at the last frame.
  blocks.setFramePosition(40000);
  const auto rest =
      AudioProcessor::resampleAudio(blocks, 16000, 1, ChannelMode::sumChannels(), 48000, 4096);
  ASSERT_TRUE(rest.has_value());
  EXPECT_NEAR(static_cast<double>(rest->frameLength()), 8000.0 / 3, 1);
  EXPECT_EQ(blocks.framePosition(), 48000);
}

TEST_F(AudioLoadingTest, SegmentsOfAConvertedFileJoinWithoutAClick) {
  // A long file is read in segments; with a short segment length the seams come every second.
  const auto path = write("long.wav", tones(44100, {440, 440}, 3.0));
  // A 60 s segment length covers the 3 s file in one pass and serves as the reference; a 1 s
  // length splits it into three segments.
  const auto once =
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 0, std::nullopt, 60);
  const auto segmented =
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 0, std::nullopt, 1);
  ASSERT_EQ(segmented.size(), once.size());
  ASSERT_NEAR(static_cast<double>(once.size()), 48000, 3);
  // The largest difference from one read around each seam, where a resampler started afresh
  // would click.
  for (const std::size_t seam : {16000u, 32000u}) {
    float worst = 0;
    for (std::size_t i = seam - 200; i < seam + 200; ++i) {
      worst = std::max(worst, std::fabs(segmented[i] - once[i]));
    }
    EXPECT_LT(worst, 1e-6f) << "at " << seam;
  }
  // Every sample is then compared, so any difference away from the seams also fails.
  for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(segmented[i], once[i], 1e-6f) << i;
}

TEST_F(AudioLoadingTest, UnreadableFilesGiveTheEnginesErrors) {
  const auto missing = folder.path() / "missing.wav";
  // Both the vector loader and the buffer loader report a missing path as loadAudioFailed with the
  // path appended.
  EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudioAsFloatArray(missing); }),
            "loadAudioFailed: Resource path does not exist " + missing.string());
  EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudio(missing); }),
            "loadAudioFailed: Resource path does not exist " + missing.string());

  const auto good = write("good.wav", tones(16000, {440}, 1.0));
  std::ifstream in(good, std::ios::binary);
  // The raw bytes of a valid 1 s file of 16 000 samples, from which the damaged copies are cut.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto writeBytes = [&](const std::string& name, const std::string& contents) {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  };
  // Files libsndfile cannot open: the platform's error, unchanged.
  for (const auto& path : {writeBytes("empty.wav", ""), writeBytes("text.wav", "not audio at all"),
                           writeBytes("header.wav", bytes.substr(0, 30)), folder.path()}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(path), platform::AudioFileError);
  }
  // Cut in the middle of its samples: the reader takes the frames that are there, as the
  // original had them, and reads nothing past them.
  const auto cut = writeBytes("cut.wav", bytes.substr(0, bytes.size() / 2));
  const auto whole = AudioProcessor::loadAudioAsFloatArray(good);
  const auto samples = AudioProcessor::loadAudioAsFloatArray(cut);
  ASSERT_GT(samples.size(), 7000u);
  ASSERT_LT(samples.size(), 8000u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), whole.begin()));
  // Times that are no times.
  EXPECT_EQ(messageOf([&] {
              // A negative start and a NaN end are both rejected as an invalid range.
              AudioProcessor::loadAudioAsFloatArray(good, ChannelMode::sumChannels(), -1.0);
            }),
            "loadAudioFailed: Invalid audio time range");
  EXPECT_EQ(messageOf([&] {
              AudioProcessor::loadAudioAsFloatArray(good, ChannelMode::sumChannels(), 0, NAN);
            }),
            "loadAudioFailed: Invalid audio time range");
}

// A short FLAC file whose header announces 2^32 - 1 frames: the loaders refuse it with their
// own error, holding no more memory than the frames that are really there.
TEST_F(AudioLoadingTest, AFileAnnouncingMoreFramesThanItHoldsIsRefused) {
  // One rate equals the 16 kHz output and one needs conversion, so the bad header is met both with
  // and without conversion.
  for (const double rate : {16000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const auto path = write(fmt::format("short-{}.flac", rate), tones(rate, {440}, 0.01));
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    // STREAMINFO's total sample count: the low 36 bits of the eight bytes at offset 18.
    unsigned char packed[8];
    file.seekg(18);
    file.read(reinterpret_cast<char*>(packed), 8);
    // Clearing the low four bits of byte 3 and setting bytes 4 to 7 to all ones gives a 36-bit
    // count of 0x0FFFFFFFF, which the opened file then reports as its length.
    packed[3] = static_cast<unsigned char>(packed[3] & 0xf0);
    packed[4] = packed[5] = packed[6] = packed[7] = 0xff;
    file.seekp(18);
    file.write(reinterpret_cast<const char*>(packed), 8);
    file.close();
    ASSERT_EQ(platform::AudioFile::openForReading(path).length(), 0xffffffffLL);

    // rfind at position 0 tests only the prefix, since the rest of the message may vary; the
    // synchronous, asynchronous and batch loaders are each checked.
    EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudio(path); }).rfind("loadAudioFailed: ", 0),
              0u);
    EXPECT_EQ(messageOf([&] {
                AudioProcessor::loadAudioAsync(path).get();
              }).rfind("loadAudioFailed: ", 0),
              0u);
    // The batch loader does not throw here; the failure is held as an exception_ptr in that
    // entry's error.
    const auto results = AudioProcessor::loadAudio(std::vector<fs::path>{path});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(messageOf([&] {
                std::rethrow_exception(results[0].error());
              }).rfind("loadAudioFailed: ", 0),
              0u);
  }
}

TEST_F(AudioLoadingTest, SeveralFilesLoadAtOnceEachResultInItsPlace) {
  const auto first = write("first.wav", tones(16000, {440}, 0.25));
  const auto third = write("third.wav", tones(48000, {440, 440}, 0.5));
  // The missing file sits between two good ones, so its failure must neither shift nor stop the
  // other results.
  const auto results = AudioProcessor::loadAudio({first, folder.path() / "missing.wav", third});
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].has_value());
  // 0.25 s at 16 kHz is 4 000 samples unchanged, while 0.5 s of 48 kHz stereo becomes about 8 000.
  EXPECT_EQ(results[0]->size(), 4000u);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(
      messageOf([&] { std::rethrow_exception(results[1].error()); }),
      "loadAudioFailed: Resource path does not exist " + (folder.path() / "missing.wav").string());
  ASSERT_TRUE(results[2].has_value());
  EXPECT_NEAR(static_cast<double>(results[2]->size()), 8000, 1);
  EXPECT_EQ(AudioProcessor::loadAudioAsync(first).get().frameLength(), 4000u);
}

TEST(AudioMonoMixing, ChannelModesSelectAndRescale) {
  struct Case {
    const char* name;
    ChannelMode mode;
    std::vector<std::vector<float>> channels;
    std::vector<float> expected;
  };
  // The quiet case shows the sum's peak of 0.00004 being raised to 0.0001 for rescaling, which
  // gives a factor of 0.00002 / 0.0001 = 0.2. The indices {0, 0} sum 0.4 twice to 0.8, which is
  // rescaled back to the single channel's 0.4.
  const std::vector<Case> cases = {
      // In phase, peaks 0.5 and 0.25: the sum is brought back to the louder peak.
      {"all channels",
       ChannelMode::sumChannels(),
       {{0.5f, -0.25f}, {0.25f, -0.125f}},
       {0.5f, -0.25f}},
      {"an empty list is all channels",
       ChannelMode::sumChannels({{}}),
       {{0.5f, -0.25f}, {0.25f, -0.125f}},
       {0.5f, -0.25f}},
      {"cancelling channels give silence",
       ChannelMode::sumChannels(),
       {{0.5f, -0.25f}, {-0.5f, 0.25f}},
       {0.0f, 0.0f}},
      {"a repeated index adds its channel again",
       ChannelMode::sumChannels({{0, 0}}),
       {{0.4f, 0.2f}, {0.9f, 0.9f}},
       {0.4f, 0.2f}},
      {"no valid index takes the first channel",
       ChannelMode::sumChannels({{7, -2}}),
       {{0.1f, 0.2f}, {0.9f, 0.9f}},
       {0.1f, 0.2f}},
      {"a quiet sum is not blown up",
       ChannelMode::sumChannels(),
       {{0.00002f, 0.0f}, {0.00002f, 0.0f}},
       {0.00004f * (0.00002f / 0.0001f), 0.0f}},
      {"a specific channel",
       ChannelMode::specificChannel(1),
       {{0.1f, 0.2f}, {0.3f, 0.4f}},
       {0.3f, 0.4f}},
      {"a negative index takes the first channel",
       ChannelMode::specificChannel(-1),
       {{0.1f, 0.2f}, {0.3f, 0.4f}},
       {0.1f, 0.2f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two frames are enough, and the 44 100 rate plays no part in the expected values.
    AudioBuffer buffer(44100, static_cast<std::uint32_t>(c.channels.size()), 2);
    buffer.setFrameLength(2);
    for (std::uint32_t ch = 0; ch < c.channels.size(); ++ch) {
      std::copy(c.channels[ch].begin(), c.channels[ch].end(), buffer.channel(ch).begin());
    }
    // Every mode here, including invalid indices, must succeed and yield exactly one channel.
    const auto mono = AudioProcessor::convertToMono(buffer, c.mode);
    ASSERT_TRUE(mono.has_value());
    ASSERT_EQ(mono->channelCount(), 1u);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(mono->channel(0)[i], c.expected[i], 1e-7f) << i;
    }
  }
}

TEST(AudioBufferToArray, CopiesInBlocksAndClearsTheSource) {
  AudioBuffer buffer(16000, 1, 2500);
  buffer.setFrameLength(2500);
  for (std::size_t i = 0; i < 2500; ++i) buffer.channel(0)[i] = static_cast<float>(i);
  // 2 500 samples in blocks of 1024 leave a last block of 452, and block sizes of 1 and 0 must
  // still copy all 2 500.
  for (std::int64_t chunk : {1024, 1, 0}) {
    // A fresh copy is made on each pass, because the conversion zeroes the buffer it reads.
    AudioBuffer copy = buffer;
    const auto samples = AudioProcessor::convertBufferToArray(copy, chunk);
    ASSERT_EQ(samples.size(), 2500u) << chunk;
    EXPECT_EQ(samples[2499], 2499.0f);
    for (float sample : copy.channel(0)) ASSERT_EQ(sample, 0.0f);
  }
}

}  // namespace
}  // namespace dazivizi
