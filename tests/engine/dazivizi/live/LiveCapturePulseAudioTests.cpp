/*
 * Runs audio capture and live transcription against a real PulseAudio server named by
 * PULSE_SERVER, and skips every test when that variable is unset or the server does not answer.
 * LoadedModule adds sine-wave sources to the server for the length of one test. Arrivals counts
 * the samples the capture hands to its callback and lets a test wait for more. crossingsPerSecond
 * estimates a tone's frequency, so a test can tell which source was heard and that the audio
 * arrives at 16 kHz mono. The tests cover device listing; start, pause, resume on another source
 * and stop; a capture handler that throws; and streaming transcription through a counting task or
 * through the scripted models.
 */
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/audio/AudioStreamTranscriber.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/audio/linux/PulseAudioInput.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

using namespace std::chrono_literals;
using platform::PulseAudioConnection;

// A module loaded on the test server for one test and unloaded at its end, through the given
// connection, so that connection has seen the new source before the load returns.
class LoadedModule {
 public:
  // The load callback writes the index through this, so the object must stay where it is while the
  // operation runs. With no context, index_ stays PA_INVALID_INDEX and loaded() reports false.
  LoadedModule(PulseAudioConnection& connection, const std::string& name,
               const std::string& arguments)
      : connection_(connection) {
    PulseAudioConnection::Lock lock(connection_);
    pa_context* context = connection_.context(lock);
    if (context == nullptr) return;
    connection_.complete(lock, pa_context_load_module(
                                   context, name.c_str(), arguments.c_str(),
                                   [](pa_context*, std::uint32_t index, void* self) {
                                     static_cast<LoadedModule*>(self)->index_ = index;
                                   },
                                   this));
  }
  // Only a loaded module is unloaded, and no callback is needed for the unload.
  ~LoadedModule() {
    if (!loaded()) return;
    PulseAudioConnection::Lock lock(connection_);
    if (pa_context* context = connection_.context(lock)) {
      connection_.complete(lock, pa_context_unload_module(context, index_, nullptr, nullptr));
    }
  }
  // Copying is deleted because a copy would unload the same module a second time, and the load
  // callback holds this object's address.
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return index_ != PA_INVALID_INDEX; }

 private:
  PulseAudioConnection& connection_;
  // Stays PA_INVALID_INDEX until the server reports the module's index.
  std::uint32_t index_ = PA_INVALID_INDEX;
};

// Counts what the capture's callback receives and lets the test wait for it.
class Arrivals {
 public:
  AudioBufferCallback callback() {
    // Runs on the capture's thread. The count is changed under the mutex, and waiters are woken
    // after the lock is released.
    return [this](const std::vector<float>& buffer) {
      {
        std::lock_guard lock(mutex_);
        samples_ += buffer.size();
      }
      changed_.notify_all();
    };
  }
  // Waits, up to a deadline, until `count` more samples than now have arrived.
  bool awaitMore(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The target is fixed now, so samples already counted do not satisfy the wait:
    // awaitMore(16000) needs 16000 new samples, one second at 16 kHz.
    const std::size_t target = samples_ + count;
    // Returns false after 10 s without enough samples, and the tests turn that into a failure.
    return changed_.wait_for(lock, 10s, [&] { return samples_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t samples_ = 0;
};

// Sign changes per second: twice the frequency of a sine.
double crossingsPerSecond(const std::vector<float>& samples) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Each change of sign between neighbours counts once, with 0 counted as non-negative.
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // Scaled to a rate at 16000 samples per second: 880 crossings in 16000 samples give 880 per
  // second, which is a 440 Hz tone.
  return static_cast<double>(crossings) * 16000.0 / static_cast<double>(samples.size());
}

std::vector<float> tail(const std::vector<float>& samples, std::size_t from) {
  // from must not exceed samples.size().
  return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()};
}

class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body.
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PULSE_SERVER is not set";
    PulseAudioConnection::Lock lock(*connection);
    if (connection->context(lock) == nullptr) {
      GTEST_SKIP() << "the PulseAudio server does not answer";
    }
  }

  // The index of the source of this name.
  std::optional<std::uint32_t> sourceIndex(const std::string& name) {
    PulseAudioConnection::Lock lock(*connection);
    if (const auto sources = connection->sources(lock)) {
      for (const auto& source : *sources) {
        if (source.name == name) return source.index;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<PulseAudioConnection> connection = std::make_shared<PulseAudioConnection>();
  std::shared_ptr<platform::PulseAudioInputSystem> system =
      std::make_shared<platform::PulseAudioInputSystem>(connection);
  // The process id keeps source names from clashing with other test runs on the same server.
  const std::string stem = "quorvane-engine-" + std::to_string(::getpid());
};

TEST_F(PulseAudioCaptureTest, ListsTheSourcesWithoutMonitorsAndMarksTheDefault) {
  const auto devices = AudioProcessor::getAudioDevices(*system);
  std::vector<AudioDevice> expected;
  std::optional<AudioDevice> expectedDefault;
  {
    PulseAudioConnection::Lock lock(*connection);
    const auto sources = connection->sources(lock);
    ASSERT_TRUE(sources.has_value());
    const auto defaultName = connection->defaultSourceName(lock);
    for (const auto& source : *sources) {
      // Monitor sources are left out of the expected list, so getAudioDevices must leave them out
      // too.
      if (source.isMonitor) continue;
      expected.push_back({source.index, source.description});
      if (source.name == defaultName) expectedDefault = expected.back();
    }
    // The null sink's monitor is a source of the server, but no input.
    EXPECT_LT(expected.size(), sources->size());
  }
  EXPECT_EQ(devices, expected);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(AudioProcessor::getDefaultAudioDevice(*system), expectedDefault);
  EXPECT_TRUE(expectedDefault.has_value());
  // Recording permission is granted on this system.
  EXPECT_TRUE(AudioProcessor::requestRecordPermission(*system));
}

TEST_F(PulseAudioCaptureTest, CapturesPausesResumesOnAnotherSourceAndStops) {
  // A 48 kHz source at 440 Hz and a 16 kHz source at 1000 Hz, so each tone's frequency shows which
  // source is being captured.
  LoadedModule low(*connection, "module-sine-source",
                   "source_name=" + stem + "-low rate=48000 frequency=440");
  LoadedModule high(*connection, "module-sine-source",
                    "source_name=" + stem + "-high rate=16000 frequency=1000");
  ASSERT_TRUE(low.loaded() && high.loaded());
  const auto lowIndex = sourceIndex(stem + "-low");
  const auto highIndex = sourceIndex(stem + "-high");
  ASSERT_TRUE(lowIndex && highIndex);

  AudioProcessor processor(system);
  Arrivals arrivals;
  processor.startRecordingLive(lowIndex, arrivals.callback());
  // Waits for one second of audio at 16 kHz.
  ASSERT_TRUE(arrivals.awaitMore(16000));
  // 48 kHz becomes 16 kHz mono: a 440 Hz tone crosses zero 880 times a second.
  const auto first = processor.audioSamples();
  // The first 1600 samples, 0.1 s, are left out of the count. A 440 Hz tone must give 880
  // crossings a second, within 40.
  EXPECT_NEAR(crossingsPerSecond(tail(first, 1600)), 880.0, 40.0);
  EXPECT_GT(AudioProcessor::calculateAverageEnergy(first), 0.01f);
  const auto energies = processor.audioEnergy();
  ASSERT_FALSE(energies.empty());
  EXPECT_EQ(energies.front().rel, 0.0f);
  EXPECT_GT(energies.back().avg, 0.01f);

  processor.pauseRecording();
  // Resuming on the same source after a pause must bring new samples again: 1600 more, or 0.1 s.
  processor.resumeRecordingLive(lowIndex);
  ASSERT_TRUE(arrivals.awaitMore(1600));

  // Another source: the samples stay and the new ones are its 1 kHz tone.
  const std::size_t kept = processor.audioSamples().size();
  processor.resumeRecordingLive(highIndex);
  ASSERT_TRUE(arrivals.awaitMore(16000));
  const auto both = processor.audioSamples();
  // Asks for more than 8000 samples beyond those kept, so the last 8000, half a second, all come
  // from the new source.
  ASSERT_GT(both.size(), kept + 8000);
  // The samples from before the switch stay at the front, unchanged.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
  // A 1000 Hz tone must give 2000 crossings a second, within 80.
  EXPECT_NEAR(crossingsPerSecond(tail(both, both.size() - 8000)), 2000.0, 80.0);

  processor.stopRecording();
  EXPECT_FALSE(processor.isCapturing());
  const auto stopped = processor.audioSamples();
  // Stopping keeps the samples gathered so far.
  EXPECT_GE(stopped.size(), both.size());
  EXPECT_EQ(processor.audioEnergy().size() >= energies.size(), true);
}

TEST_F(PulseAudioCaptureTest, AMissingSourceCapturesFromTheDefaultAndNoServerFailsTheStart) {
  AudioProcessor processor(system);
  Arrivals arrivals;
  // No source has this index, yet capture still delivers audio, taken from the default source.
  processor.startRecordingLive(0xfffffff0u, arrivals.callback());
  EXPECT_TRUE(arrivals.awaitMore(1600));
  processor.stopRecording();

  // Points PULSE_SERVER at a socket path that does not exist for this scope and restores the old
  // value on exit. SetUp has already skipped the test when the variable was unset, so saved is
  // never built from a null pointer.
  struct ServerOverride {
    std::string saved = std::getenv("PULSE_SERVER");
    ServerOverride() { ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvane-test/pulse", 1); }
    ~ServerOverride() { ::setenv("PULSE_SERVER", saved.c_str(), 1); }
  } override;
  auto unreachable = std::make_shared<platform::PulseAudioInputSystem>(
      std::make_shared<PulseAudioConnection>(std::chrono::milliseconds(2000)));
  AudioProcessor cut(unreachable);
  // With no server, starting throws VuvezurOrovo and leaves nothing capturing, and the device list
  // comes back empty.
  EXPECT_THROW(cut.startRecordingLive(), VuvezurOrovo);
  EXPECT_FALSE(cut.isCapturing());
  EXPECT_TRUE(AudioProcessor::getAudioDevices(*unreachable).empty());
}

TEST_F(PulseAudioCaptureTest, AFailingCaptureHandlerIsLoggedAndTheCaptureGoesOn) {
  LoadedModule sine(*connection, "module-sine-source",
                    "source_name=" + stem + "-failing rate=16000 frequency=440");
  ASSERT_TRUE(sine.loaded());
  const auto index = sourceIndex(stem + "-failing");
  ASSERT_TRUE(index.has_value());

  platform::ScopedLogCapture log;
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  // The input engine is driven directly, below AudioProcessor, so the tap's exceptions reach the
  // engine's own handler.
  platform::PulseAudioInputEngine engine(connection);
  ASSERT_EQ(engine.setInputDevice(*index), 0);
  engine.installTap(1600, [&](platform::AudioBuffer) {
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = ++calls;
    }
    arrived.notify_all();
    // The call is counted and waiters are woken before the throw, so the wait sees every call,
    // failing or not.
    if (call == 1) throw std::runtime_error("the tap failed");
    // A thrown value that is not a std::exception is logged with a generic text.
    if (call == 2) throw 42;
  });
  engine.start();
  bool third = false;
  {
    std::unique_lock lock(mutex);
    // Waits up to 10 s for a third call, which shows that capture went on after both failures.
    third = arrived.wait_for(lock, 10s, [&] { return calls >= 3; });
  }
  engine.stop();
  ASSERT_TRUE(third);
  // Both failures were logged before the next buffer was delivered.
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "The capture handler failed on a buffer: the tap failed"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "The capture handler failed on a buffer: An unknown error occurred."),
            messages.end());
}

// Answers each pass with segments up to the end of the samples it is given, and notes the passes.
class CountingTask final : public TranscribeTask {
 public:
  // Every component passed to the base is null, and all the work happens in the overridden run.
  CountingTask()
      : TranscribeTask(TranscriptionTimings(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) {}
  std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                           const std::optional<DecodingOptions>& decodeOptions,
                                           const TranscriptionCallback& callback,
                                           std::stop_token) override {
    // Samples are at 16 kHz, so 32000 samples end at 2 s and split into three equal segments: 0 to
    // 0.67, 0.67 to 1.33 and 1.33 to 2.
    const float end = static_cast<float>(audioArray.size()) / 16000.0f;
    callback(TranscriptionProgress(TranscriptionTimings(), "tone", {}, 0.0f, std::nullopt,
                                   std::nullopt));
    std::vector<TranscriptionSegment> segments;
    for (std::int64_t i = 0; i < 3; ++i) {
      TranscriptionSegment segment;
      // Ids from pass p are 10p, 10p + 1 and 10p + 2, so segments from different passes can be
      // told apart.
      segment.id = static_cast<std::int64_t>(passes_) * 10 + i;
      segment.start = end * static_cast<float>(i) / 3.0f;
      segment.end = end * static_cast<float>(i + 1) / 3.0f;
      segments.push_back(segment);
    }
    {
      std::lock_guard lock(mutex_);
      ++passes_;
      // Records the clip timestamps each pass asked for, and uses a default DecodingOptions when
      // none are given.
      clips_.push_back(decodeOptions.value_or(DecodingOptions()).clipTimestamps);
    }
    changed_.notify_all();
    return std::make_shared<TranscriptionResult>("tone", segments, "en", TranscriptionTimings(),
                                                 std::nullopt);
  }
  bool awaitPasses(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return passes_ >= count; });
  }
  std::vector<std::vector<float>> clips() {
    std::lock_guard lock(mutex_);
    return clips_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t passes_ = 0;
  std::vector<std::vector<float>> clips_;
};

TEST_F(PulseAudioCaptureTest, StreamsTheDefaultInputUntilStopped) {
  auto processor = std::make_shared<AudioProcessor>(system);
  auto task = std::make_shared<CountingTask>();
  // The sine is steady, so it never rises above its own level: no voice gate here.
  auto transcriber =
      AudioStreamTranscriber::create(task, processor, DecodingOptions(), 1, 0.3f, 60, false);
  // startStreamTranscription blocks until it is stopped, so it runs on its own thread.
  std::thread streaming([&] { transcriber->startStreamTranscription(); });
  const bool passed = task->awaitPasses(2);
  transcriber->stopStreamTranscription();
  streaming.join();
  ASSERT_TRUE(passed);

  const auto state = transcriber->state();
  EXPECT_FALSE(state.isRecording);
  EXPECT_FALSE(processor->isCapturing());
  // After two passes at least four segments are confirmed, and exactly one is held back as
  // unconfirmed.
  ASSERT_GE(state.confirmedSegments.size(), 4u);
  EXPECT_EQ(state.unconfirmedSegments.size(), 1u);
  // The second pass began where the first confirmed segment ended.
  const auto clips = task->clips();
  EXPECT_EQ(clips[0], std::vector<float>{0.0f});
  EXPECT_EQ(clips[1], std::vector<float>{state.confirmedSegments[1].end});
  // More than one second of samples had been buffered.
  EXPECT_GT(state.lastBufferSize, 16000);
}

TEST_F(PulseAudioCaptureTest, ScriptedModelsTranscribeTheDefaultInputSegmentAfterSegment) {
  // The scripted decoder says its text from 0.00 to 2.00 s of every window.
  platform::testing::TemporaryFolder folder;
  const auto variant = testing::writeScriptedVariant(folder.path() / "variant");
  DaziviziConfig config;
  config.modelFolder = variant.folder.string();
  config.verbose = false;
  const auto engine = Dazivizi::create(config);
  auto processor = std::make_shared<AudioProcessor>(system);

  std::mutex mutex;
  std::condition_variable confirmed;
  std::size_t confirmedCount = 0;
  // The callback receives the old and the new state on each change and records how many segments
  // are confirmed.
  auto transcriber = AudioStreamTranscriber::create(
      engine->audioEncoder(), engine->featureExtractor(), engine->segmentSeeker(),
      engine->textDecoder(), engine->tokenizer(), processor, DecodingOptions(), 0, 0.3f, 60, false,
      [&](const AudioStreamTranscriber::State&, const AudioStreamTranscriber::State& state) {
        {
          std::lock_guard lock(mutex);
          confirmedCount = state.confirmedSegments.size();
        }
        confirmed.notify_all();
      });
  std::thread streaming([&] { transcriber->startStreamTranscription(); });
  bool reached = false;
  {
    std::unique_lock lock(mutex);
    // Waits up to 30 s for two confirmed segments.
    reached = confirmed.wait_for(lock, 30s, [&] { return confirmedCount >= 2; });
  }
  transcriber->stopStreamTranscription();
  streaming.join();
  ASSERT_TRUE(reached);

  const auto state = transcriber->state();
  EXPECT_FALSE(processor->isCapturing());
  EXPECT_FLOAT_EQ(state.confirmedSegments[0].start, 0.0f);
  EXPECT_FLOAT_EQ(state.confirmedSegments[0].end, 2.0f);
  // Each pass began where the last confirmed segment ended.
  EXPECT_FLOAT_EQ(state.confirmedSegments[1].start, 2.0f);
  // The text is searched rather than compared, so other text around " hello world" is allowed.
  EXPECT_NE(state.confirmedSegments[1].text.find(" hello world"), std::string::npos);
}

}  // namespace
}  // namespace dazivizi
