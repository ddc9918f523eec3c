/*
 * Drives AudioProcessor through a fake platform audio system that lists three inputs with fixed
 * formats and hands out scripted engines whose taps the tests call by hand. Each delivered buffer
 * is brought to 16 kHz mono, appended to the processor's sample list, measured for energy and
 * passed to the buffer callback or stream. The tests check that path and the lifecycle around it:
 * start, pause, resume on the same or another device, stop, replacement, failure and purge. A
 * start clears samples and energy while a resume keeps them, and only the current engine's buffers
 * count. Each fixture builds a fresh system, so engines() and lastEngine() see only that test's
 * engines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/testing/FakeAudioInput.h"

namespace dazivizi {
namespace {

using platform::AudioBuffer;
using platform::AudioFormat;
using platform::AudioInputDevice;
using platform::testing::FakeAudioInputSystem;
using State = FakeAudioInputSystem::State;
using testing::EngineLogCapture;

// kDefault is the mono device flagged as default in makeSystem; kUsb is the 48 kHz stereo one.
constexpr std::uint32_t kDefault = 1;
constexpr std::uint32_t kUsb = 7;

// A default 16 kHz mono microphone, a 48 kHz stereo one, and the monitor of an output.
std::shared_ptr<FakeAudioInputSystem> makeSystem() {
  auto system = std::make_shared<FakeAudioInputSystem>();
  system->listing = std::vector<AudioInputDevice>{{kDefault, "Built-in", 1, false, true},
                                                  {kUsb, "USB", 2, false, false},
                                                  {9, "Monitor of Speakers", 2, true, false}};
  // Formats are keyed by device id; a test can erase or replace an entry to change what the
  // processor finds when it opens that device.
  system->formats = {{kDefault, AudioFormat::deinterleavedFloat(16000, 1)},
                     {kUsb, AudioFormat::deinterleavedFloat(48000, 2)},
                     {9, AudioFormat::deinterleavedFloat(48000, 2)}};
  return system;
}

// Every channel of every frame holds `value`; the interleaved vector has frames times channels
// entries.
AudioBuffer constant(double rate, std::uint32_t channels, std::uint32_t frames, float value) {
  std::vector<float> interleaved(static_cast<std::size_t>(frames) * channels, value);
  return AudioBuffer::fromInterleaved(rate, channels, interleaved, frames);
}

AudioBuffer mono16k(std::vector<float> samples) {
  return AudioBuffer::mono(16000, std::move(samples));
}

// Each test gets its own fake system and a processor bound to it.
struct CaptureTest : ::testing::Test {
  std::shared_ptr<FakeAudioInputSystem> system = makeSystem();
  AudioProcessor processor{system};
};

// deliver answers whether the engine took the buffer, so a false return after the pause shows that
// nothing was counted while paused.
TEST_F(CaptureTest, StartPauseResumeOnAnotherDeviceAndStop) {
  std::vector<std::size_t> calls;
  processor.startRecordingLive(
      std::nullopt, [&](const std::vector<float>& buffer) { calls.push_back(buffer.size()); });
  const auto first = system->lastEngine();
  EXPECT_EQ(first->currentState(), State::running);
  // 1600 frames at the device's 16 kHz rate is a tenth of a second.
  EXPECT_EQ(first->tapBufferSize, 1600u);
  EXPECT_TRUE(first->deliver(mono16k(std::vector<float>(1600, 0.1f))));
  EXPECT_EQ(processor.audioSamples().size(), 1600u);

  processor.pauseRecording();
  EXPECT_FALSE(first->deliver(mono16k(std::vector<float>(1600, 0.1f))));
  processor.resumeRecordingLive();  // the same device: the held engine goes on
  EXPECT_EQ(system->engines().size(), 1u);
  // starts counts engine starts: the first start plus this resume, with no new engine made.
  EXPECT_EQ(first->starts, 2);
  EXPECT_TRUE(first->deliver(mono16k(std::vector<float>(800, 0.1f))));

  processor.resumeRecordingLive(kUsb);  // another device: a new engine, the samples stay
  const auto second = system->lastEngine();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->currentState(), State::stopped);
  EXPECT_EQ(second->device, kUsb);
  // 4800 stereo frames at 48 kHz are 0.1 s, about 1600 samples once converted, added to the 2400
  // already held. Only "more than 2400" is checked, which leaves room for converter latency.
  EXPECT_TRUE(second->deliver(constant(48000, 2, 4800, 0.2f)));
  const auto afterSwitch = processor.audioSamples().size();
  EXPECT_GT(afterSwitch, 2400u);
  // Two calls on the first engine and one on the second: the callback set at start survived the
  // device switch.
  EXPECT_EQ(calls.size(), 3u);  // the callback stayed

  processor.pauseRecording();
  processor.resumeRecordingLive(kUsb);  // that device again: the new engine is reused
  EXPECT_EQ(system->engines().size(), 2u);
  EXPECT_EQ(second->starts, 2);

  processor.stopRecording();
  EXPECT_FALSE(processor.isCapturing());
  EXPECT_EQ(second->currentState(), State::stopped);
  EXPECT_EQ(processor.audioSamples().size(), afterSwitch);
  // One energy entry per accepted buffer: three.
  EXPECT_EQ(processor.audioEnergy().size(), 3u);
  // After a stop, a resume on the same device starts nothing and fails nothing.
  processor.resumeRecordingLive(kUsb);
  EXPECT_FALSE(processor.isCapturing());
  EXPECT_EQ(system->engines().size(), 2u);
  // Pause and stop without a capture do nothing.
  processor.pauseRecording();
  processor.stopRecording();

  // A fresh start clears the samples and energy held from the capture before.
  processor.startRecordingLive();
  EXPECT_TRUE(processor.audioSamples().empty());
  EXPECT_TRUE(processor.audioEnergy().empty());
}

TEST_F(CaptureTest, BuffersBecomeSixteenKilohertzMono) {
  // 16 kHz is used as delivered: only its first channel.
  system->formats[kDefault] = AudioFormat::deinterleavedFloat(16000, 2);
  processor.startRecordingLive();
  std::vector<float> interleaved = {0.1f, 0.9f, 0.2f, 0.9f, 0.3f, 0.9f};
  system->lastEngine()->deliver(AudioBuffer::fromInterleaved(16000, 2, interleaved, 3));
  // Only the first channel's 0.1, 0.2, 0.3 are kept; the second channel's 0.9 values are dropped.
  EXPECT_EQ(processor.audioSamples(), (std::vector<float>{0.1f, 0.2f, 0.3f}));

  // Any other rate goes through the converter to one channel: one second stays about one second.
  processor.startRecordingLive(kUsb);
  // Ten buffers of 4800 frames at 48 kHz make one second, so about 16000 samples are expected,
  // within 400. The middle sample is checked against the level, away from the edges of the stream.
  for (int i = 0; i < 10; ++i) system->lastEngine()->deliver(constant(48000, 2, 4800, 0.25f));
  const auto samples = processor.audioSamples();
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 400.0);
  EXPECT_NEAR(samples[samples.size() / 2], 0.25f, 0.01f);
}

// The first buffer has no earlier reference, so its relative energy is 0. Each later one is
// compared with the smallest avg among up to 20 entries before it. With 22 buffers, the last
// (index 21) looks back at indices 1 through 20, so the 0.001 at index 0 no longer counts.
TEST_F(CaptureTest, EachBufferIsMeasuredAgainstTheQuietestOfTheTwentyBeforeIt) {
  processor.startRecordingLive();
  auto engine = system->lastEngine();
  // A very quiet buffer first, then 20 louder ones: by the 22nd it has left the window.
  std::vector<float> levels = {0.001f};
  for (int i = 0; i < 20; ++i) levels.push_back(0.1f + 0.01f * static_cast<float>(i));
  levels.push_back(0.5f);
  for (float level : levels) engine->deliver(mono16k(std::vector<float>(160, level)));

  const auto energy = processor.audioEnergy();
  ASSERT_EQ(energy.size(), levels.size());
  EXPECT_EQ(energy[0].rel, 0.0f);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    float reference = std::numeric_limits<float>::infinity();
    // The window starts at i - 20 once 20 entries exist, otherwise at 0.
    for (std::size_t j = i >= 20 ? i - 20 : 0; j < i; ++j) {
      reference = std::min(reference, energy[j].avg);
    }
    const std::vector<float> buffer(160, levels[i]);
    EXPECT_EQ(energy[i].rel, AudioProcessor::calculateRelativeEnergy(buffer, reference)) << i;
    // A buffer holding one constant level has that level as its avg.
    EXPECT_EQ(energy[i].avg, levels[i]);
  }
  // relativeEnergy mirrors the rel field of the energy list.
  EXPECT_EQ(processor.relativeEnergy().back(), energy.back().rel);
}

// With input suppressed, the buffer is replaced by zeros of the same length before it is stored,
// passed to the callback and measured, so the energy entry is all zeros too.
TEST_F(CaptureTest, SuppressedInputStillArrivesAsSilence) {
  std::vector<float> received;
  processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& buffer) {
    received.insert(received.end(), buffer.begin(), buffer.end());
  });
  processor.setInputSuppressed(true);
  system->lastEngine()->deliver(mono16k(std::vector<float>(100, 0.7f)));
  EXPECT_EQ(processor.audioSamples(), std::vector<float>(100, 0.0f));
  EXPECT_EQ(received, std::vector<float>(100, 0.0f));
  EXPECT_EQ(processor.audioEnergy().back(), (AudioEnergyEntry{0, 0, 0, 0}));
}

// Each round starts afresh, so the list holds exactly the values 0 to 9 before the purge. Purging
// trims from the front: 11 keeps all ten, 4 keeps the last four, 0 empties the list and -1 leaves
// it as it is. The energy list keeps its one entry in every round.
TEST_F(CaptureTest, PurgeKeepsTheNewestSamplesAndEveryEnergy) {
  struct Case {
    std::int64_t keep;
    std::size_t left;
  };
  for (const auto& c : std::vector<Case>{{10, 10}, {11, 10}, {4, 4}, {0, 0}, {-1, 10}}) {
    SCOPED_TRACE(c.keep);
    processor.startRecordingLive();
    std::vector<float> samples(10);
    for (int i = 0; i < 10; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(i);
    processor.processBuffer(samples);
    processor.purgeAudioSamples(c.keep);
    const auto left = processor.audioSamples();
    ASSERT_EQ(left.size(), c.left);
    if (!left.empty()) {
      EXPECT_EQ(left.back(), 9.0f);
    }
    EXPECT_EQ(processor.audioEnergy().size(), 1u);
  }
}

// A start with no callback replaces the stored one with nothing, while a resume with no callback
// keeps it. After a stop, the callback given to resume is stored, and processBuffer reaches it
// even though no engine runs.
TEST_F(CaptureTest, AStartWithoutACallbackClearsItAResumeWithoutOneKeepsIt) {
  int calls = 0;
  processor.startRecordingLive(std::nullopt, [&](const std::vector<float>&) { ++calls; });
  processor.resumeRecordingLive();
  processor.processBuffer({0.1f});
  EXPECT_EQ(calls, 1);
  processor.startRecordingLive();
  processor.processBuffer({0.1f});
  EXPECT_EQ(calls, 1);
  // A resume after a stop stores the callback it is given.
  processor.stopRecording();
  processor.resumeRecordingLive(std::nullopt, [&](const std::vector<float>&) { calls += 10; });
  processor.processBuffer({0.1f});
  EXPECT_EQ(calls, 11);
}

TEST_F(CaptureTest, ANewCaptureStopsTheOneItReplacesAndDropsItsLateBuffers) {
  processor.startRecordingLive();
  const auto first = system->lastEngine();
  // The old engine's tap is kept so it can still be called after the replacement.
  const auto firstTap = first->tap;
  processor.startRecordingLive(kUsb);
  EXPECT_EQ(first->currentState(), State::stopped);
  // A buffer the old engine was still delivering while the new one started joins nothing.
  firstTap(mono16k({0.5f}));
  EXPECT_TRUE(processor.audioSamples().empty());
  EXPECT_TRUE(processor.audioEnergy().empty());
}

// A failure while setting up a new capture reaches the caller as an exception, yet the engine
// already running keeps delivering. Per this test a start clears the lists before it fails, so
// samples build up again from the next accepted buffer.
TEST_F(CaptureTest, SetUpFailuresReachTheCallerAndKeepTheHeldEngine) {
  EngineLogCapture log(Logging::LogLevel::error);
  processor.startRecordingLive(std::nullopt, [](const std::vector<float>&) {});
  const auto running = system->lastEngine();
  running->deliver(mono16k({0.1f, 0.2f}));

  // No format: nothing to capture.
  system->formats.erase(kDefault);
  try {
    processor.startRecordingLive();
    FAIL() << "started without a format";
  } catch (const VuvezurOrovo& failure) {
    EXPECT_EQ(failure, VuvezurOrovo::audioProcessingFailed("Failed to create node format"));
  }
  // The lists were emptied, the running engine stays and still counts.
  EXPECT_TRUE(processor.audioSamples().empty());
  EXPECT_EQ(running->currentState(), State::running);
  running->deliver(mono16k({0.3f}));
  EXPECT_EQ(processor.audioSamples(), (std::vector<float>{0.3f}));

  // The platform's start error; a failed resume on another device changes nothing.
  system->failNextStart = "device busy";
  try {
    processor.resumeRecordingLive(kUsb);
    FAIL() << "resumed on a busy device";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "device busy");
  }
  EXPECT_EQ(running->currentState(), State::running);
  // The engine made for the failed resume ends stopped, while the earlier engine keeps running.
  EXPECT_EQ(system->lastEngine()->currentState(), State::stopped);
  running->deliver(mono16k({0.4f}));
  EXPECT_EQ(processor.audioSamples(), (std::vector<float>{0.3f, 0.4f}));
  // Capture is still reported because the earlier engine runs.
  EXPECT_TRUE(processor.isCapturing());
}

// Selecting an unknown device logs the platform status but does not stop the capture: the engine
// records the attempt, keeps no device and runs on the default input. Selecting a listed device
// afterwards logs success.
TEST_F(CaptureTest, AFailedDeviceSelectionCapturesFromTheDefaultInput) {
  EngineLogCapture log(Logging::LogLevel::info);
  processor.startRecordingLive(42);
  const auto engine = system->lastEngine();
  EXPECT_EQ(engine->selections, std::vector<std::uint32_t>{42});
  EXPECT_EQ(engine->device, std::nullopt);
  EXPECT_EQ(engine->currentState(), State::running);
  EXPECT_TRUE(log.contains("Error setting Audio Unit property: -5"));
  processor.startRecordingLive(kUsb);
  EXPECT_TRUE(log.contains("Successfully set input device."));
}

// With a minimum buffer length of 4, the debug line appears only when the running total after a
// buffer is an exact multiple of 4: 3 and 9 are not, 16 is. With the window then set to 0, the
// total of 32 adds no line at all.
TEST_F(CaptureTest, TheDebugLineFallsOnExactMultiplesOnly) {
  EngineLogCapture log;
  processor.setMinBufferLength(4);
  processor.setRelativeEnergyWindow(2);
  processor.processBuffer(std::vector<float>(3, 0.1f));  // 3
  processor.processBuffer(std::vector<float>(6, 0.1f));  // 9: stepped over 8
  processor.processBuffer(std::vector<float>(7, 0.1f));  // 16
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.starts_with("Current audio size: ")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "Current audio size: 16 samples, most recent buffer: 7 samples, most recent energy: (rel: "))
      << lines[0];
  processor.setRelativeEnergyWindow(0);
  processor.processBuffer(std::vector<float>(16, 0.1f));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(CaptureTest, TheStreamCarriesBuffersAndItsEndStopsTheCapture) {
  // The stream yields each accepted buffer in delivery order; the continuation's finish ends both
  // the stream and the capture.
  auto [stream, continuation] = processor.startStreamingRecordingLive();
  const auto engine = system->lastEngine();
  engine->deliver(mono16k({0.1f, 0.2f}));
  EXPECT_EQ(stream.next(), (std::vector<float>{0.1f, 0.2f}));

  // Stopping the capture leaves the stream open.
  processor.stopRecording();
  processor.resumeRecordingLive(kUsb);
  system->lastEngine()->deliver(constant(48000, 1, 4800, 0.1f));
  // The stream's callback survived the stop and the resume on another device, so the converted
  // buffer still arrives.
  EXPECT_TRUE(stream.next().has_value());

  // Finishing stops the capture, ends the stream and drops the stream's callback, so the buffer
  // processed later reaches nothing.
  continuation.finish();
  EXPECT_FALSE(processor.isCapturing());
  EXPECT_EQ(stream.next(), std::nullopt);
  // The callback went with it.
  processor.resumeRecordingLive();
  processor.processBuffer({0.5f});
  EXPECT_EQ(stream.next(), std::nullopt);
}

// The stream is returned even when the engine fails to start: its first next() rethrows the start
// error, and the call after it reports the end.
TEST_F(CaptureTest, AFailedStreamingStartEndsTheStreamWithItsError) {
  system->failNextStart = "no microphone";
  auto [stream, continuation] = processor.startStreamingRecordingLive();
  EXPECT_FALSE(processor.isCapturing());
  try {
    stream.next();
    FAIL() << "the stream did not end with the error";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "no microphone");
  }
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Letting the stream and continuation pair go out of scope stops the capture. A continuation may
// also outlive its processor; finishing it afterwards only ends the stream.
TEST_F(CaptureTest, ReleasingTheStreamStopsTheCaptureAndOutlivingTheProcessorIsHarmless) {
  {
    auto started = processor.startStreamingRecordingLive();
    EXPECT_TRUE(processor.isCapturing());
  }
  EXPECT_FALSE(processor.isCapturing());

  auto other = std::make_unique<AudioProcessor>(system);
  auto [stream, continuation] = other->startStreamingRecordingLive();
  other.reset();
  continuation.finish();
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Readers and purges on their own threads while the delivery thread appends; run under
// ThreadSanitizer too.
TEST_F(CaptureTest, PurgingAndReadingWhileCapturing) {
  // Atomic because the callback runs on the delivery thread while the main thread reads the count
  // at the end.
  std::atomic<std::size_t> delivered = 0;
  processor.startRecordingLive(
      std::nullopt, [&](const std::vector<float>& buffer) { delivered += buffer.size(); });
  const auto engine = system->lastEngine();
  std::thread delivery([&] {
    for (int i = 0; i < 2000; ++i) engine->deliver(mono16k(std::vector<float>(160, 0.1f)));
  });
  // The reader checks only upper bounds, because purges and appends race with its reads.
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) {
      const auto samples = processor.audioSamples();
      const auto energies = processor.relativeEnergy();
      EXPECT_LE(samples.size(), 160u * 2000u);
      EXPECT_LE(energies.size(), 2000u);
    }
  });
  // Purges and suppression toggles run on the main thread while the other two threads deliver and
  // read.
  for (int i = 0; i < 500; ++i) {
    processor.purgeAudioSamples(1600);
    processor.setInputSuppressed(i % 2 == 0);
  }
  delivery.join();
  reader.join();
  // The callback saw every sample despite purges and suppression, since suppression zeros samples
  // but keeps their count.
  EXPECT_EQ(delivered.load(), 160u * 2000u);
  processor.purgeAudioSamples(1600);
  // A final purge leaves the newest 1600 samples, while energy keeps one entry per buffer: 2000.
  EXPECT_EQ(processor.audioSamples().size(), 1600u);
  EXPECT_EQ(processor.audioEnergy().size(), 2000u);
}

// Per this case, devices come in the system's order when they have input channels and are not
// monitors; an empty name still counts, a device with zero channels does not. The default is the
// flagged device, and permission is granted here but refused once only a monitor remains.
TEST(InputDevices, ListsTheDevicesThatRecordInTheSystemsOrder) {
  auto system = makeSystem();
  system->listing->push_back({3, "", 1, false, false});          // no name
  system->listing->push_back({4, "Speakers", 0, false, false});  // output only
  EXPECT_EQ(AudioProcessor::getAudioDevices(*system),
            (std::vector<AudioDevice>{{kDefault, "Built-in"}, {kUsb, "USB"}, {3, ""}}));
  EXPECT_EQ(AudioProcessor::getDefaultAudioDevice(*system), (AudioDevice{kDefault, "Built-in"}));
  EXPECT_TRUE(AudioProcessor::requestRecordPermission(*system));

  // Only a monitor: nothing to record from.
  system->listing = std::vector<AudioInputDevice>{{9, "Monitor of Speakers", 2, true, true}};
  EXPECT_TRUE(AudioProcessor::getAudioDevices(*system).empty());
  EXPECT_EQ(AudioProcessor::getDefaultAudioDevice(*system), std::nullopt);
  EXPECT_FALSE(AudioProcessor::requestRecordPermission(*system));
}

// A system with no listing set cannot report its device count: the error is logged, nothing is
// listed and permission is refused.
TEST(InputDevices, ASystemThatCannotBeAskedListsNothing) {
  EngineLogCapture log(Logging::LogLevel::error);
  FakeAudioInputSystem system;
  EXPECT_TRUE(AudioProcessor::getAudioDevices(system).empty());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Error: Unable to get the number of audio devices."});
  EXPECT_FALSE(AudioProcessor::requestRecordPermission(system));
}

}  // namespace
}  // namespace dazivizi
