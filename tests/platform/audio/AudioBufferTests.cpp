/*
 * Checks the audio buffer and its format value. The buffer keeps one float array per channel, with
 * a capacity fixed at construction and a separate valid frame length. Buffers are built from
 * interleaved samples, as mono, or empty with a capacity, and channel views cover only the valid
 * frames. append copies a range of frames from a buffer of the same format, and a refused append
 * changes nothing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/audio/AudioBuffer.h"

using platform::AudioBuffer;
using platform::AudioFormat;

TEST(AudioBuffer, DeinterleavesFramesIntoOneArrayPerChannel) {
  // Three frames of two channels use the first six samples, so 99 is left over.
  const std::vector<float> interleaved = {1, -1, 2, -2, 3, -3, 99};  // a stray sample is ignored
  const auto buffer = AudioBuffer::fromInterleaved(44100, 2, interleaved, 3);
  EXPECT_EQ(buffer.format(), AudioFormat::deinterleavedFloat(44100, 2));
  EXPECT_EQ(buffer.frameLength(), 3u);
  EXPECT_EQ(std::vector<float>(buffer.channel(0).begin(), buffer.channel(0).end()),
            (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(buffer.channel(1).begin(), buffer.channel(1).end()),
            (std::vector<float>{-1, -2, -3}));
  // Four frames of two channels need eight samples but only seven are given, so the call is
  // refused.
  EXPECT_THROW(AudioBuffer::fromInterleaved(44100, 2, interleaved, 4), std::invalid_argument);
}

TEST(AudioBuffer, ChannelsShowOnlyTheValidFramesAndAccessIsChecked) {
  AudioBuffer buffer(48000, 2, 8);
  EXPECT_EQ(buffer.frameCapacity(), 8u);
  // A new buffer starts with a frame length of 0, so its channel views stay empty until
  // setFrameLength.
  EXPECT_TRUE(buffer.channel(1).empty());
  buffer.setFrameLength(5);
  EXPECT_EQ(buffer.channel(1).size(), 5u);
  buffer.channel(1)[4] = 0.5f;
  buffer.setFrameLength(8);
  EXPECT_EQ(buffer.channel(1)[4], 0.5f);
  // Growing the length back to 8 shows the sample written at frame 4 of channel 1 still there, and
  // frame 4 of channel 0 still zero.
  EXPECT_EQ(buffer.channel(0)[4], 0.0f);  // channels do not overlap
  // The length may reach the capacity of 8 but not pass it.
  EXPECT_THROW(buffer.setFrameLength(9), std::out_of_range);
  EXPECT_THROW(buffer.channel(2), std::out_of_range);
  EXPECT_THROW(AudioBuffer(0, 1, 8), std::invalid_argument);
  EXPECT_THROW(AudioBuffer(std::numeric_limits<double>::quiet_NaN(), 1, 8), std::invalid_argument);
}

TEST(AudioFormat, TellsUsableFormatsApart) {
  EXPECT_TRUE(AudioFormat::deinterleavedFloat(16000, 1).isValid());
  EXPECT_FALSE(AudioFormat::deinterleavedFloat(16000, 0).isValid());
  EXPECT_FALSE(AudioFormat::deinterleavedFloat(0, 1).isValid());
  // float32 samples with the last flag set, and int16 samples, both fail the deinterleaved-float
  // check.
  EXPECT_FALSE((AudioFormat{48000, 2, platform::SampleType::float32, true}.isDeinterleavedFloat()));
  EXPECT_FALSE((AudioFormat{48000, 2, platform::SampleType::int16, false}.isDeinterleavedFloat()));
  EXPECT_NE(AudioFormat::deinterleavedFloat(48000, 1), AudioFormat::deinterleavedFloat(44100, 1));
}

TEST(AudioBuffer, AppendGrowsEveryChannelAndRefusalsChangeNothing) {
  auto buffer = AudioBuffer::fromInterleaved(16000, 2, std::vector<float>{1, -1, 2, -2}, 2);
  const auto more = AudioBuffer::fromInterleaved(16000, 2, std::vector<float>{3, -3, 4, -4}, 2);
  // Copies one frame starting at source frame 1, so only 4 and -4 are added after 1, 2 and -1, -2.
  buffer.append(more, 1, 1);
  EXPECT_EQ(buffer.frameLength(), 3u);
  EXPECT_GE(buffer.frameCapacity(), 3u);
  EXPECT_EQ(std::vector<float>(buffer.channel(0).begin(), buffer.channel(0).end()),
            (std::vector<float>{1, 2, 4}));
  EXPECT_EQ(std::vector<float>(buffer.channel(1).begin(), buffer.channel(1).end()),
            (std::vector<float>{-1, -2, -4}));

  // Frames 1 and 2 of a two-frame source run past its end.
  EXPECT_THROW(buffer.append(more, 1, 2), std::out_of_range);
  // A different channel count, and then a different rate, are refused as format mismatches, and
  // neither refusal changes the length.
  EXPECT_THROW(buffer.append(AudioBuffer(16000, 1, 4), 0, 0), std::invalid_argument);
  EXPECT_THROW(buffer.append(AudioBuffer(44100, 2, 4), 0, 0), std::invalid_argument);
  EXPECT_EQ(buffer.frameLength(), 3u);

  const auto mono = AudioBuffer::mono(16000, {0.5f, 0.25f});
  EXPECT_EQ(mono.format(), AudioFormat::deinterleavedFloat(16000, 1));
  EXPECT_EQ(mono.frameLength(), 2u);
  EXPECT_EQ(mono.channel(0)[1], 0.25f);
}
