/*
 * Turns audio files into 16 kHz mono sample buffers, cuts fixed-length windows from sample lists,
 * and measures their energy and voice activity. A file that is already 16 kHz mono is copied block
 * by block; any other is read in blocks, each mixed to one channel by convertToMono and fed to one
 * SampleRateConverter, which is drained only when the ConversionStream marks the end of the
 * stream. loadAudioAsFloatArray splits a long range into segments that share one converter, so its
 * output joins as if read in one pass. Failures while loading are thrown as
 * VuvezurOrovo::loadAudioFailed; resampleAudio logs them and answers none, and loadAudio throws
 * when that happens.
 */
#include "engine/dazivizi/core/audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <system_error>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/AudioError.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dazivizi {

namespace {

using Buffer = platform::AudioBuffer;

// Renders a number through the logging item so the debug lines below format values the same way.
std::string formatted(double value) {
  return deriviz::Logging::Item(value).text();
}

// Frame `seconds` × rate, truncated toward zero, within 0…length.
std::int64_t frameAt(double seconds, double rate, std::int64_t length) {
  // Example: 1.5 s at 44100 Hz gives frame 66150; 2.0 s in a 1000-frame file gives 88200, clamped
  // to 1000 on the next line.
  const double frame = std::trunc(seconds * rate);
  // Callers have already rejected non-finite times, so this only caps the frame at the file's
  // length.
  if (!(frame < static_cast<double>(length))) return length;
  // A negative product becomes frame 0.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(frame));
}

void requireValidTimes(double startTime, std::optional<double> endTime) {
  // An end before the start is accepted here; loadAudio collapses such a range to zero frames.
  const bool valid = std::isfinite(startTime) && startTime >= 0 &&
                     (!endTime || (std::isfinite(*endTime) && *endTime >= 0));
  if (!valid) throw VuvezurOrovo::loadAudioFailed("Invalid audio time range");
}

void logDetails(std::string_view what, double rate, std::uint32_t channels, std::int64_t frames) {
  Logging::debug({std::string(what) + " - Sample Rate: " + formatted(rate) +
                  " Hz, Channel Count: " + std::to_string(channels) +
                  ", Frame Length: " + std::to_string(frames) +
                  ", Duration: " + formatted(static_cast<double>(frames) / rate) + "s"});
}

// Adds `from` into `sum` (when given) and answers the largest magnitude of `from`. Vectorised
// by hand: the compiler may not reorder a floating-point maximum on its own.
float accumulatePeak(const float* from, float* sum, std::size_t count) {
  std::size_t i = 0;
  float peak = 0;
#if defined(__SSE2__)
  // All bits but the sign bit: and-ing a float with this mask gives its absolute value.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 peaks = _mm_setzero_ps();
  // Four samples per step, loaded unaligned; any remainder of fewer than four is left for the
  // scalar loop below.
  for (; i + 4 <= count; i += 4) {
    const __m128 samples = _mm_loadu_ps(from + i);
    peaks = _mm_max_ps(peaks, _mm_and_ps(samples, magnitude));
    if (sum != nullptr) _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), samples));
  }
  float lanes[4];
  _mm_storeu_ps(lanes, peaks);
  // Folds the four lane maxima into one; the scalar loop continues from this peak at index i.
  peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  // Without SSE2 this loop handles every sample; with no samples the peak stays 0.
  for (; i < count; ++i) {
    peak = std::max(peak, std::fabs(from[i]));
    if (sum != nullptr) sum[i] += from[i];
  }
  return peak;
}

float peakOf(std::span<const float> samples) {
  return accumulatePeak(samples.data(), nullptr, samples.size());
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  // Squares are summed in double to limit rounding over long lists.
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

// ---- Files ----

Buffer AudioProcessor::loadAudio(const std::filesystem::path& path, const ChannelMode& channelMode,
                                 double startTime, std::optional<double> endTime,
                                 std::optional<std::uint32_t> maxReadFrameSize) {
  std::error_code error;
  // The error_code overload makes a path that cannot be checked count as not existing instead of
  // throwing.
  if (!std::filesystem::exists(path, error)) {
    throw VuvezurOrovo::loadAudioFailed("Resource path does not exist " + path.string());
  }
  auto file = platform::AudioFile::openForReading(path);
  return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

Buffer AudioProcessor::loadAudio(platform::AudioFile& file, const ChannelMode& channelMode,
                                 double startTime, std::optional<double> endTime,
                                 std::optional<std::uint32_t> maxReadFrameSize) {
  // A fresh converter marked as the end of the stream, so its tail is drained into this one
  // result.
  platform::SampleRateConverter converter;
  return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize, {converter, true});
}

Buffer AudioProcessor::loadAudio(platform::AudioFile& file, const ChannelMode& channelMode,
                                 double startTime, std::optional<double> endTime,
                                 std::optional<std::uint32_t> maxReadFrameSize,
                                 ConversionStream stream) {
  requireValidTimes(startTime, endTime);
  const double rate = file.sampleRate();
  const std::int64_t length = file.length();
  const std::int64_t startFrame = frameAt(startTime, rate, length);
  // An end at or before the start gives endFrame == startFrame, an empty range.
  const std::int64_t endFrame =
      std::max(startFrame, endTime ? frameAt(*endTime, rate, length) : length);
  // The count must fit the 32-bit frame counts passed to reads and buffers.
  if (endFrame - startFrame > std::numeric_limits<std::uint32_t>::max()) {
    throw VuvezurOrovo::loadAudioFailed("Failed to read audio file: the range is too long");
  }
  const auto frameCount = static_cast<std::uint32_t>(endFrame - startFrame);

  Buffer result;
  try {
    // Both branches read from the file's current position, so it must be set first.
    file.setFramePosition(startFrame);
  } catch (const platform::AudioFileError& failure) {
    throw VuvezurOrovo::loadAudioFailed(std::string("Failed to read audio file: ") +
                                        failure.what());
  }
  // Exact rate match and a single channel: no mixing or resampling, and the channel mode has
  // nothing to choose.
  if (rate == sampleRate && file.channelCount() == 1) {
    // In blocks, growing with what really arrives: a header can announce any length.
    const std::uint32_t block =
        std::max<std::uint32_t>(1, maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize));
    std::vector<float> samples;
    Buffer input;
    try {
      for (std::uint32_t done = 0; done < frameCount;) {
        const std::uint32_t got = file.read(input, std::min(block, frameCount - done));
        // A file shorter than its header claims ends the loop early, leaving fewer than frameCount
        // samples.
        if (got == 0) break;
        const auto channel = input.channel(0);
        // Only the `got` frames just read are taken from the input buffer's first channel.
        samples.insert(samples.end(), channel.begin(), channel.begin() + got);
        done += got;
      }
    } catch (const platform::AudioFileError& failure) {
      throw VuvezurOrovo::loadAudioFailed(std::string("Failed to read audio file: ") +
                                          failure.what());
    }
    result = Buffer::mono(sampleRate, std::move(samples));
  } else {
    auto converted =
        resampleAudio(file, channelMode, frameCount,
                      maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize), stream);
    if (!converted) throw VuvezurOrovo::loadAudioFailed("Failed to process audio buffer");
    result = std::move(*converted);
  }
  // Logs the file's whole length, not the loaded range.
  logDetails("Audio source details", rate, file.channelCount(), length);
  logDetails("Audio buffer details", result.sampleRate(), result.channelCount(),
             result.frameLength());
  deriviz::Logging::logCurrentMemoryUsage("After loadAudio function");
  return result;
}

std::optional<Buffer> AudioProcessor::resampleAudio(platform::AudioFile& file, double toSampleRate,
                                                    std::uint32_t channelCount,
                                                    const ChannelMode& channelMode,
                                                    std::optional<std::uint32_t> frameCount,
                                                    std::uint32_t maxReadFrameSize) {
  // Only 16 kHz mono output can be made; any other request is logged and answered with none.
  if (toSampleRate != sampleRate || channelCount != 1) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  platform::SampleRateConverter converter;
  return resampleAudio(file, channelMode, frameCount, maxReadFrameSize, {converter, true});
}

std::optional<Buffer> AudioProcessor::resampleAudio(platform::AudioFile& file,
                                                    const ChannelMode& channelMode,
                                                    std::optional<std::uint32_t> frameCount,
                                                    std::uint32_t maxReadFrameSize,
                                                    ConversionStream stream) {
  const double inputRate = file.sampleRate();
  // The read position set by the caller is where the range starts.
  const std::int64_t initial = file.framePosition();
  // Never past the last frame, whatever the caller asks for.
  const std::int64_t end = std::min(
      initial +
          static_cast<std::int64_t>(frameCount.value_or(static_cast<std::uint32_t>(
              std::min<std::int64_t>(file.length(), std::numeric_limits<std::uint32_t>::max())))),
      file.length());
  const double duration = static_cast<double>(end - initial) / inputRate;
  Logging::debug("Resampling " + Logging::formatTimestamp(static_cast<float>(duration)) +
                 " seconds of audio");
  const std::uint32_t block = std::max<std::uint32_t>(1, maxReadFrameSize);

  // Grows with what really arrives, never from the length the header announces.
  std::vector<float> samples;
  platform::SampleRateConverter& converter = stream.converter;
  Buffer input;
  // The position is read back from the file after each read, so each step advances by what the
  // read consumed.
  for (std::int64_t position = file.framePosition(); position < end;
       position = file.framePosition()) {
    // The last block may be shorter than `block`.
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(end - position, block));
    Logging::debug("Resampling " +
                   Logging::formatTimestamp(static_cast<float>(position / inputRate)) + "s - " +
                   Logging::formatTimestamp(static_cast<float>((position + count) / inputRate)) +
                   "s");
    try {
      file.read(input, count);
    } catch (const platform::AudioFileError& error) {
      Logging::error(std::string("Error reading audio file: ") + error.what());
      return std::nullopt;
    }
    auto mono = convertToMono(input, channelMode);
    if (!mono) {
      Logging::error("Failed to process audio channels");
      return std::nullopt;
    }
    try {
      // The same converter sees every block, so its filter state carries across block boundaries.
      converter.append(*mono, samples);
    } catch (const platform::AudioConversionError& error) {
      Logging::error(std::string("Failed to resample audio chunk: ") + error.what());
      return std::nullopt;
    }
  }
  try {
    // Not draining leaves the converter's tail inside it for the next stretch of the same stream.
    if (stream.endOfStream) converter.drain(samples);
  } catch (const platform::AudioConversionError& error) {
    Logging::error(std::string("Failed to resample audio chunk: ") + error.what());
    return std::nullopt;
  }
  // The buffer's frame count is 32-bit, so a longer output is refused.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    Logging::error("Failed to create output buffer");
    return std::nullopt;
  }
  return Buffer::mono(sampleRate, std::move(samples));
}

std::optional<Buffer> AudioProcessor::resampleAudio(const Buffer& buffer, double toSampleRate,
                                                    std::uint32_t channelCount) {
  if (toSampleRate != sampleRate || channelCount != 1) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  platform::SampleRateConverter converter;
  try {
    // Any std::exception from converting or draining is caught below and turned into none.
    Buffer converted = resampleBuffer(buffer, converter);
    std::vector<float> tail;
    converter.drain(tail);
    const auto tailLength = static_cast<std::uint32_t>(tail.size());
    // The drained tail is appended after the converted samples.
    converted.append(Buffer::mono(sampleRate, std::move(tail)), 0, tailLength);
    return converted;
  } catch (const std::exception& error) {
    Logging::error(std::string("Failed to resample buffer: ") + error.what());
    return std::nullopt;
  }
}

Buffer AudioProcessor::resampleBuffer(const Buffer& buffer,
                                      platform::SampleRateConverter& converter) {
  std::vector<float> samples;
  try {
    converter.append(buffer, samples);
  } catch (const platform::AudioConversionError& error) {
    throw VuvezurOrovo::audioProcessingFailed(std::string("Error converting audio: ") +
                                              error.what());
  }
  return Buffer::mono(sampleRate, std::move(samples));
}

std::optional<Buffer> AudioProcessor::convertToMono(const Buffer& buffer, const ChannelMode& mode) {
  const std::uint32_t channels = buffer.channelCount();
  // Zero or one channel is answered as a copy of the input, whatever the mode says.
  if (channels <= 1) return buffer;
  const std::uint32_t frames = buffer.frameLength();
  Buffer mono(buffer.sampleRate(), 1, frames);
  // Sets the frame length so the channel span covers every frame.
  mono.setFrameLength(frames);
  auto out = mono.channel(0);

  auto copyChannel = [&](std::int64_t index) {
    auto from = buffer.channel(static_cast<std::uint32_t>(index));
    std::copy(from.begin(), from.end(), out.begin());
  };
  if (mode.kind() == ChannelMode::Case::specificChannel) {
    const std::int64_t index = mode.channel();
    // An out-of-range channel index falls back to channel 0.
    copyChannel(index >= 0 && index < channels ? index : 0);
    return mono;
  }
  std::vector<std::int64_t> selected;
  const auto& listed = mode.channels();
  // No list, or an empty one, selects every channel.
  if (!listed || listed->empty()) {
    for (std::uint32_t c = 0; c < channels; ++c) selected.push_back(c);
  } else {
    for (std::int64_t index : *listed) {
      // Invalid indices are dropped; a repeated index is kept and summed once per occurrence.
      if (index >= 0 && index < channels) selected.push_back(index);
    }
    if (selected.empty()) {
      copyChannel(0);
      Logging::debug("No valid channel indices provided, defaulting to first channel");
      return mono;
    }
  }
  // One pass per selected channel: its peak, added into the sum; one more to rescale.
  float loudest = 0;
  float* sum = out.data();
  for (std::int64_t index : selected) {
    const float* from = buffer.channel(static_cast<std::uint32_t>(index)).data();
    // accumulatePeak adds each channel into `sum` while answering that channel's own peak.
    loudest = std::max(loudest, accumulatePeak(from, sum, frames));
  }
  const float summedPeak = peakOf(out);
  // Back to the loudest selected channel's peak; a near-silent sum is not blown up.
  const float scale = loudest / std::max(summedPeak, 0.0001f);
  for (std::uint32_t f = 0; f < frames; ++f) sum[f] *= scale;
  return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(Buffer& buffer, std::int64_t chunkSize) {
  std::vector<float> result;
  if (buffer.channelCount() == 0) return result;
  auto channel = buffer.channel(0);
  result.reserve(channel.size());
  // A chunk size of 0 or less copies the whole channel in one step; the max with 1 keeps the step
  // non-zero for an empty channel.
  const std::size_t step = chunkSize > 0 ? static_cast<std::size_t>(chunkSize)
                                         : std::max<std::size_t>(1, channel.size());
  for (std::size_t offset = 0; offset < channel.size(); offset += step) {
    const std::size_t count = std::min(step, channel.size() - offset);
    result.insert(result.end(), channel.begin() + static_cast<std::ptrdiff_t>(offset),
                  channel.begin() + static_cast<std::ptrdiff_t>(offset + count));
    // The source buffer is modified: each copied stretch is zeroed.
    std::fill_n(channel.begin() + static_cast<std::ptrdiff_t>(offset), count, 0.0f);
  }
  return result;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::filesystem::path& path,
                                                         const ChannelMode& channelMode,
                                                         double startTime,
                                                         std::optional<double> endTime,
                                                         double segmentSeconds) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw VuvezurOrovo::loadAudioFailed("Resource path does not exist " + path.string());
  }
  requireValidTimes(startTime, endTime);
  // A zero or negative segment length would never advance the loop below.
  if (!std::isfinite(segmentSeconds) || segmentSeconds <= 0) {
    throw VuvezurOrovo::loadAudioFailed("Invalid audio segment length");
  }
  auto file = platform::AudioFile::openForReading(path);
  const double duration = static_cast<double>(file.length()) / file.sampleRate();
  // An end beyond the file is capped to its duration; a start at or past the end gives an empty
  // result.
  const double end = std::min(endTime.value_or(duration), duration);
  std::vector<float> result;
  // One converter runs across the segments, as it does across a segment's blocks: a fresh one
  // per segment would start its filter from silence at every boundary.
  platform::SampleRateConverter converter;
  // Example: a 1500 s file with 600 s segments loads 0–600, 600–1200 and 1200–1500; since times
  // become frames by truncation, adjacent segments meet at the same frame.
  for (double current = startTime; current < end;) {
    // Each segment starts at the frame where the previous one ended.
    double segmentEnd = std::min(current + segmentSeconds, end);
    // A segment too short to move on at this time's precision takes the rest.
    if (!(segmentEnd > current)) segmentEnd = end;
    Buffer segment = loadAudio(file, channelMode, current, segmentEnd, std::nullopt,
                               {converter, !(segmentEnd < end)});
    const auto samples = convertBufferToArray(segment);
    result.insert(result.end(), samples.begin(), samples.end());
    current = segmentEnd;
  }
  return result;
}

std::future<Buffer> AudioProcessor::loadAudioAsync(const std::filesystem::path& path) {
  // The path is captured by value; an exception from loading is stored in the future and rethrown
  // by get().
  return std::async(std::launch::async, [path] { return loadAudio(path); });
}

std::vector<AudioProcessor::LoadResult> AudioProcessor::loadAudio(
    const std::vector<std::filesystem::path>& paths, const ChannelMode& channelMode,
    const std::shared_ptr<WorkerPool>& pool) {
  const auto workers = pool ? pool : WorkerPool::shared();
  // Each result starts as an error holding a null exception_ptr until its task writes it.
  std::vector<LoadResult> results(paths.size(), std::unexpected(std::exception_ptr()));
  workers->forEach(paths.size(), paths.size(), [&](std::size_t i) {
    try {
      // Each task writes only its own element i, reading the file as one whole range.
      results[i] = loadAudioAsFloatArray(paths[i], channelMode, 0, std::nullopt);
    } catch (...) {
      // Any exception is stored with its path's result instead of escaping the worker.
      results[i] = std::unexpected(std::current_exception());
    }
  });
  return results;
}

// ---- Windows ----

std::optional<platform::ml::MultiArray> AudioProcessor::padOrTrimAudio(
    const std::vector<float>& samples, std::int64_t startAt, std::int64_t toLength, bool) {
  const auto count = static_cast<std::int64_t>(samples.size());
  // A start equal to the sample count is rejected, so at least one sample is always copied.
  if (startAt < 0 || startAt >= count || toLength <= 0) {
    Logging::error("startIndex is outside the buffer size");
    return std::nullopt;
  }
  // Example: 100 samples, startAt 90, toLength 30 copies 10 samples and fills the remaining 20
  // elements with zeros.
  const std::int64_t taken = std::min(count - startAt, toLength);
  platform::ml::MultiArray window({toLength}, platform::ml::DataType::float32);
  auto elements = window.storage<float>();
  std::copy_n(samples.begin() + startAt, taken, elements.begin());
  // The zero fill covers the tail of a window that runs past the samples.
  std::fill(elements.begin() + taken, elements.begin() + toLength, 0.0f);
  return window;
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(const std::vector<float>& samples,
                                                                  std::int64_t startAt,
                                                                  std::int64_t toLength) {
  auto window = padOrTrimAudio(samples, startAt, toLength, false);
  if (!window) return std::nullopt;
  return AudioProcessorOutputType(std::move(*window));
}

// ---- Energy and voice ----

float AudioProcessor::calculateAverageEnergy(const std::vector<float>& samples) {
  return rms(samples);
}

AudioEnergy AudioProcessor::calculateEnergy(const std::vector<float>& samples) {
  if (samples.empty()) return {};
  float smallest = std::numeric_limits<float>::infinity();
  // Starts at infinity so the first sample sets the minimum; the empty case returned earlier.
  for (float sample : samples) smallest = std::min(smallest, std::fabs(sample));
  return {rms(samples), peakOf(samples), smallest};
}

float AudioProcessor::calculateRelativeEnergy(const std::vector<float>& samples,
                                              std::optional<float> reference) {
  const float energy = rms(samples);
  const float floorLevel = std::max(1e-8f, reference.value_or(0.001f));
  // A silent signal gives log10(0) = −∞, which yields −∞ in `placed` and is clamped to 0 below.
  const float level = 20.0f * std::log10(energy);
  const float floorDecibels = 20.0f * std::log10(floorLevel);
  // Example: reference 0.001 puts the floor at −60 dB; an RMS of 0.1 is −20 dB, so placed = 40 /
  // 60 ≈ 0.67.
  const float placed = (level - floorDecibels) / (0.0f - floorDecibels);
  // A silent signal is −∞ dB: below any floor. A reference at or above full scale leaves
  // nothing to place the level in.
  if (std::isnan(placed)) return energy >= floorLevel ? 1.0f : 0.0f;
  return std::max(0.0f, std::min(placed, 1.0f));
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(const std::vector<float>& samples,
                                                                 std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples,
                                                                 std::int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
  const auto n = static_cast<std::int64_t>(samples.size());
  std::vector<bool> activity;
  if (chunkCount <= 0) return activity;
  activity.reserve(static_cast<std::size_t>(chunkCount));
  // Negative lengths and overlaps are treated as 0.
  const std::int64_t length = std::max<std::int64_t>(0, frameLengthSamples);
  const std::int64_t overlap = std::max<std::int64_t>(0, frameOverlapSamples);
  for (std::int64_t k = 0; k < chunkCount; ++k) {
    // Example: n = 1000, L = 400, V = 100 gives windows 0–500, 400–900 and 800–1000; a fourth
    // starts at 1000, is empty, and its RMS of 0 is not above a non-negative threshold.
    const std::int64_t start = std::min(n, k * length);
    const std::int64_t end = std::min(n, start + length + overlap);
    const float energy =
        rms(std::span<const float>(samples.data() + start, static_cast<std::size_t>(end - start)));
    activity.push_back(energy > energyThreshold);
  }
  return activity;
}

bool AudioProcessor::isVoiceDetected(const std::vector<float>& relativeEnergies,
                                     float nextBufferInSeconds, float silenceThreshold) {
  // Each entry stands for 0.1 s, so seconds become a count of entries.
  const float buffers = nextBufferInSeconds / 0.1f;
  // Not finite, negative or beyond any list: clamp to what a list can hold.
  const std::int64_t wanted = !(buffers > 0) ? 0
                              : buffers >= static_cast<float>(relativeEnergies.size())
                                  ? static_cast<std::int64_t>(relativeEnergies.size())
                                  : static_cast<std::int64_t>(buffers);
  const auto size = static_cast<std::int64_t>(relativeEnergies.size());
  const std::int64_t recent = std::min(wanted, size);
  // Up to 10 recent entries are all examined; beyond that, all but the last 10 are examined, at
  // least 10. Example: 20 recent entries of 30 examine entries 10–19, skipping the newest 10.
  const std::int64_t examined = recent <= 10 ? recent : std::max<std::int64_t>(10, recent - 10);
  // The recent entries are the last `recent` ones, and examination starts at the oldest of them.
  const auto first = relativeEnergies.begin() + (size - recent);
  return std::any_of(first, first + examined,
                     [&](float energy) { return energy > silenceThreshold; });
}

}  // namespace dazivizi
