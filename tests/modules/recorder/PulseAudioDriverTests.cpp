/*
 * Tests the PulseAudio recording stack. It covers pure device resolution and sorting, a server
 * that cannot be reached, and, against the private test server, source listing, hot-plugged
 * sources, permission notifications, tap delivery, multichannel layouts, listing round trips per
 * recording and a full recording written as a 16 kHz WAV. The live tests share one connection per
 * test and a LoopExecutor that stands for the main thread: posted callbacks run only while the
 * test turns that loop with run(). LoadedModule adds a server source for the length of a scope,
 * and CountingDriver wraps the real driver to count captured frames.
 */
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/recorder/Recorder.h"
#include "modules/recorder/RecorderError.h"
#include "modules/recorder/linux/PulseAudioEngineDriver.h"
#include "modules/recorder/linux/PulseAudioPermissionProvider.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/modules/recorder/LoopExecutor.h"
#include "tests/modules/recorder/RecorderErrorOf.h"
#include "tests/modules/recorder/Spectrum.h"

using namespace std::chrono_literals;
using platform::PulseAudioConnection;
using quorvane::MicrophonePermissionStatus;
using quorvane::PulseAudioEngineDriver;
using quorvane::PulseAudioPermissionProvider;
using quorvane::Recorder;
using quorvane::RecorderError;
using quorvane::RecorderInputDevice;
using quorvane::RecordingOutcome;
using quorvane::testing::errorOf;
using quorvane::testing::LoopExecutor;
namespace fs = std::filesystem;

namespace {

// The private test server of scripts/with-test-services: a 440 Hz sine source "sine" at 48 kHz
// and a null sink "silence" whose monitor must not count as an input.
class PulseAudioLiveTest : public ::testing::Test {
 protected:
  // Skips rather than fails when no server is configured or it does not answer, so the live tests
  // need the test-services script only to run, not to pass.
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PULSE_SERVER is not set";
    connection = std::make_shared<platform::PulseAudioConnection>();
    // The context is read under the connection's lock; a null context is how the connection
    // reports a server that does not answer.
    platform::PulseAudioConnection::Lock lock(*connection);
    if (connection->context(lock) == nullptr)
      GTEST_SKIP() << "the PulseAudio server does not answer";
  }

  std::shared_ptr<platform::PulseAudioConnection> connection;
  // Built on the test's thread, so that thread is the loop's main thread, and isMainThread checks
  // inside callbacks compare against it.
  std::shared_ptr<LoopExecutor> main = std::make_shared<LoopExecutor>();
};

// A module loaded on the test server for one test and unloaded at its end. Loaded through the
// driver's own connection, so the connection has seen the new source before the load returns.
class LoadedModule {
 public:
  // If the context is null, index_ stays invalid, so loaded() is false and the destructor unloads
  // nothing.
  LoadedModule(PulseAudioConnection& connection, const std::string& name,
               const std::string& arguments)
      : connection_(connection) {
    platform::PulseAudioConnection::Lock lock(connection_);
    pa_context* context = connection_.context(lock);
    if (context == nullptr) return;
    // complete is relied on to return only after the server answered, so the callback has written
    // index_ through the self pointer (this) before the constructor ends.
    connection_.complete(lock, pa_context_load_module(
                                   context, name.c_str(), arguments.c_str(),
                                   [](pa_context*, std::uint32_t index, void* self) {
                                     // On failure the server passes PA_INVALID_INDEX, which leaves
                                     // loaded() false.
                                     static_cast<LoadedModule*>(self)->index_ = index;
                                   },
                                   this));
  }
  // Only a module that loaded is unloaded. The context is fetched again, since the connection may
  // have lost it since the load.
  ~LoadedModule() {
    if (!loaded()) return;
    platform::PulseAudioConnection::Lock lock(connection_);
    if (pa_context* context = connection_.context(lock)) {
      connection_.complete(lock, pa_context_unload_module(context, index_, nullptr, nullptr));
    }
  }
  // Not copyable: the load callback was given this object's address, and two copies would unload
  // one module twice.
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return index_ != PA_INVALID_INDEX; }

 private:
  PulseAudioConnection& connection_;
  std::uint32_t index_ = PA_INVALID_INDEX;
};

// A source name no other test process uses.
std::string uniqueSourceName(const std::string& stem) {
  // The process id keeps names apart between test processes running at once, and the stem keeps
  // them apart within one; for example, "quorvane-plugged-4321".
  return "quorvane-" + stem + "-" + std::to_string(::getpid());
}

// Passes everything to a driver and counts the frames that reach the tap.
class CountingDriver final : public quorvane::AudioEngineDriver {
 public:
  // Every call is forwarded unchanged; only installTap is wrapped.
  explicit CountingDriver(std::shared_ptr<quorvane::AudioEngineDriver> driver)
      : driver_(std::move(driver)) {}
  platform::AudioFormat inputFormat() override { return driver_->inputFormat(); }
  void installTap(std::uint32_t bufferSize, BufferHandler onBuffer) override {
    // frames is counted before the buffer is passed on, so it is current when the handler runs.
    // The wrapper captures this, so the CountingDriver must outlive its tap.
    driver_->installTap(bufferSize, [this, onBuffer](platform::AudioBuffer buffer) {
      frames += buffer.frameLength();
      onBuffer(std::move(buffer));
    });
  }
  void removeTap() override { driver_->removeTap(); }
  void start() override { driver_->start(); }
  void stop() override { driver_->stop(); }
  std::vector<RecorderInputDevice> availableInputDevices() override {
    return driver_->availableInputDevices();
  }
  void selectInputDevice(const std::optional<std::string>& uid) override {
    driver_->selectInputDevice(uid);
  }

  // Updated wherever the driver delivers buffers, which the tap test shows is the main loop's
  // thread; the test reads it there too.
  std::uint64_t frames = 0;

 private:
  std::shared_ptr<quorvane::AudioEngineDriver> driver_;
};

}  // namespace

TEST(PulseAudioEngineDriver, ResolvesTheDeviceToRecordFrom) {
  const std::set<std::string> listed = {"usb", "builtin"};
  // A named device is used when it is listed.
  EXPECT_EQ(PulseAudioEngineDriver::resolveDeviceID("usb", listed, "builtin"), "usb");
  // With no device named, the default is used.
  EXPECT_EQ(PulseAudioEngineDriver::resolveDeviceID(std::nullopt, listed, "builtin"), "builtin");
  // A name that is not listed reports that name as unavailable.
  EXPECT_EQ(errorOf([&] { PulseAudioEngineDriver::resolveDeviceID("gone", listed, "builtin"); }),
            RecorderError::inputDeviceUnavailable("gone"));
  // With no device named and no default, there is nothing to record from, so the engine is
  // reported unavailable.
  EXPECT_EQ(
      errorOf([&] { PulseAudioEngineDriver::resolveDeviceID(std::nullopt, listed, std::nullopt); }),
      RecorderError::engineUnavailable());
  // An empty default name with an empty list counts as no default.
  EXPECT_EQ(errorOf([&] { PulseAudioEngineDriver::resolveDeviceID(std::nullopt, {}, ""); }),
            RecorderError::engineUnavailable());
}

TEST(PulseAudioEngineDriver, SortsDevicesByNameIgnoringLetterCase) {
  std::vector<RecorderInputDevice> devices = {{"c", "USB Microphone"},
                                              {"a", "built-in microphone"},
                                              {"b", "Headset"},
                                              {"d", "analog input"}};
  // Sorting ignores letter case: "analog input" comes before "built-in microphone", then
  // "Headset", then "USB Microphone".
  PulseAudioEngineDriver::sortByName(devices);
  std::vector<std::string> names;
  for (const auto& device : devices) names.push_back(device.name);
  EXPECT_EQ(names, (std::vector<std::string>{"analog input", "built-in microphone", "Headset",
                                             "USB Microphone"}));
}

TEST(PulseAudioEngineDriver, UnreachableServerMeansNoDevicesNoCaptureAndDenied) {
  // Points the client at a socket that does not exist, and back afterwards.
  struct ServerOverride {
    std::optional<std::string> saved;
    // The previous value is saved first, so the destructor restores it exactly, unsetting the
    // variable if it was never set.
    ServerOverride() {
      if (const char* value = std::getenv("PULSE_SERVER")) saved = value;
      ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvane-test/pulse-native", 1);
    }
    ~ServerOverride() {
      if (saved) {
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }
  } override;
  // The connection is made after the override is in place, so it is given the address that does
  // not exist.
  auto connection = std::make_shared<platform::PulseAudioConnection>();
  auto main = std::make_shared<LoopExecutor>();
  PulseAudioEngineDriver driver(connection, main);
  PulseAudioPermissionProvider permission(connection, main);
  // With no server, every query answers empty or invalid.
  EXPECT_TRUE(driver.availableInputDevices().empty());
  EXPECT_FALSE(driver.inputFormat().isValid());
  // Selecting a device reports it unavailable by name, even though the live server has a source
  // named "sine".
  EXPECT_EQ(errorOf([&] { driver.selectInputDevice("sine"); }),
            RecorderError::inputDeviceUnavailable("sine"));
  EXPECT_EQ(errorOf([&] { driver.selectInputDevice(std::nullopt); }),
            RecorderError::engineUnavailable());
  // Installing a tap throws engineUnavailable, while start throws a runtime_error.
  EXPECT_EQ(errorOf([&] { driver.installTap(4096, [](platform::AudioBuffer) {}); }),
            RecorderError::engineUnavailable());
  EXPECT_THROW(driver.start(), std::runtime_error);
  // An unreachable server counts as denied.
  EXPECT_EQ(permission.currentStatus(), MicrophonePermissionStatus::denied);
  std::optional<MicrophonePermissionStatus> answer;
  permission.requestAccess([&](MicrophonePermissionStatus status) { answer = status; });
  // requestAccess does not answer before returning; its answer arrives as a posted job, seen only
  // once the loop runs.
  EXPECT_FALSE(answer.has_value());
  // Five seconds of loop turning are enough for the denied answer to arrive.
  EXPECT_TRUE(main->run([&] { return answer.has_value(); }, 5s));
  EXPECT_EQ(answer, MicrophonePermissionStatus::denied);
}

TEST_F(PulseAudioLiveTest, ListsSourcesWithoutMonitorsAndSelectsAmongThem) {
  PulseAudioEngineDriver driver(connection, main);
  const auto devices = driver.availableInputDevices();
  std::vector<std::string> uids;
  for (const auto& device : devices) uids.push_back(device.uid);
  EXPECT_NE(std::find(uids.begin(), uids.end(), "sine"), uids.end());
  // The null sink's monitor is a source on the server but is never listed as an input.
  EXPECT_EQ(std::find(uids.begin(), uids.end(), "silence.monitor"), uids.end());

  driver.selectInputDevice("sine");
  // The sine source's own format: 48 kHz, one channel, deinterleaved float.
  EXPECT_EQ(driver.inputFormat(), platform::AudioFormat::deinterleavedFloat(48000, 1));
  // A monitor stays unselectable even by its exact uid.
  EXPECT_EQ(errorOf([&] { driver.selectInputDevice("silence.monitor"); }),
            RecorderError::inputDeviceUnavailable("silence.monitor"));
  // nullopt selects the server's default, whatever that is, so only the format's validity is
  // checked.
  driver.selectInputDevice(std::nullopt);
  EXPECT_TRUE(driver.inputFormat().isValid());

  PulseAudioPermissionProvider permission(connection, main);
  EXPECT_EQ(permission.currentStatus(), MicrophonePermissionStatus::granted);
  std::optional<MicrophonePermissionStatus> answer;
  permission.requestAccess([&](MicrophonePermissionStatus status) { answer = status; });
  EXPECT_TRUE(main->run([&] { return answer.has_value(); }, 5s));
  EXPECT_EQ(answer, MicrophonePermissionStatus::granted);
}

TEST_F(PulseAudioLiveTest, DeviceListFollowsSourcesThatAnotherClientAddsAndRemoves) {
  PulseAudioEngineDriver driver(connection, main);
  const std::string name = uniqueSourceName("plugged");
  // Polls the driver's list every 10 ms for up to 5 s until the source's presence equals `wanted`.
  // It returns true on a match and false at the deadline.
  const auto listedWithin = [&](bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto devices = driver.availableInputDevices();
      const bool listed = std::any_of(devices.begin(), devices.end(),
                                      [&](const RecorderInputDevice& d) { return d.uid == name; });
      if (listed == wanted) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  };
  // This first listing leaves the driver's connection keeping the source list from now on.
  ASSERT_TRUE(listedWithin(false));  // the list is now kept by the driver's connection
  {
    // A second connection acts as another client, so the driver can learn of the source only
    // through the server's change events.
    PulseAudioConnection other;
    // Remaps the sine under the new name, making a new source for the length of this block.
    LoadedModule source(other, "module-remap-source", "source_name=" + name + " master=sine");
    ASSERT_TRUE(source.loaded());
    EXPECT_TRUE(listedWithin(true));
    // Selected while present; leaving the block unloads the module, and the source goes away.
    driver.selectInputDevice(name);
  }
  EXPECT_TRUE(listedWithin(false));
  // Selecting the source again, now gone, fails with its name.
  EXPECT_EQ(errorOf([&] { driver.selectInputDevice(name); }),
            RecorderError::inputDeviceUnavailable(name));
}

TEST_F(PulseAudioLiveTest, ThePermissionsObserverHearsSourcesComeAndGo) {
  PulseAudioPermissionProvider permission(connection, main);
  ASSERT_EQ(permission.currentStatus(), MicrophonePermissionStatus::granted);
  const std::string name = uniqueSourceName("reconnected");
  // Reads the connection's own source list under its lock, the way the permission check reads it.
  const auto listed = [&] {
    platform::PulseAudioConnection::Lock lock(*connection);
    const auto sources = connection->sources(lock);
    return sources && std::any_of(sources->begin(), sources->end(),
                                  [&](const auto& source) { return source.name == name; });
  };
  // What the server lists each time the observer is told, as the permission check reads it.
  bool heardWithSource = false;
  bool heardWithoutSource = false;
  // The observer must run on the main loop's thread. Each call records whether our source was
  // listed at that moment.
  permission.observeChanges([&] {
    EXPECT_TRUE(main->isMainThread());
    (listed() ? heardWithSource : heardWithoutSource) = true;
  });
  {
    // Another client, as a headset appears to the server.
    PulseAudioConnection other;
    LoadedModule source(other, "module-null-source", "source_name=" + name);
    ASSERT_TRUE(source.loaded());
    EXPECT_TRUE(main->run([&] { return heardWithSource; }, 5s)) << "a new source is news";
    // Reset after the add, so that only a later call that finds the source gone can end the next
    // wait.
    heardWithoutSource = false;  // news of other tests' sources before ours came
  }
  // Leaving the block unloads the module, and the observer must be told again.
  EXPECT_TRUE(main->run([&] { return heardWithoutSource; }, 5s)) << "so is one that went away";
}

TEST_F(PulseAudioLiveTest, TapDeliversCopiesOnTheMainThreadUntilStopped) {
  PulseAudioEngineDriver driver(connection, main);
  driver.selectInputDevice("sine");
  std::size_t frames = 0;
  bool offMainThread = false;
  // Any call off the main thread is recorded and checked only after the loop has stopped.
  driver.installTap(1024, [&](platform::AudioBuffer buffer) {
    offMainThread = offMainThread || !main->isMainThread();
    EXPECT_EQ(buffer.format(), platform::AudioFormat::deinterleavedFloat(48000, 1));
    frames += buffer.frameLength();
  });
  // A second tap is ignored: buffers keep going to the first.
  bool secondCalled = false;
  // Installing a tap over a live one leaves the first in place.
  driver.installTap(1024, [&](platform::AudioBuffer) { secondCalled = true; });
  driver.start();
  // 24000 frames is half a second at 48 kHz.
  EXPECT_TRUE(main->run([&] { return frames >= 24000; }, 10s));
  driver.stop();
  driver.removeTap();
  // Removing the tap twice and stopping twice must not throw.
  driver.removeTap();  // harmless twice
  driver.stop();
  EXPECT_FALSE(offMainThread);
  EXPECT_FALSE(secondCalled);

  // The next capture's tap replaces the removed one: every dictation after the first needs this.
  std::size_t nextFrames = 0;
  // A new buffer size (4096 after 1024) is accepted for the replacing tap.
  driver.installTap(4096,
                    [&](platform::AudioBuffer buffer) { nextFrames += buffer.frameLength(); });
  driver.start();
  EXPECT_TRUE(main->run([&] { return nextFrames >= 24000; }, 10s));
  driver.stop();
  driver.removeTap();
}

TEST_F(PulseAudioLiveTest, RecordsInTheSourcesOwnChannelLayout) {
  // Sources of the sine's signal on every channel: one of aux positions, which no standard layout
  // has, and one of eight channels, more than any standard layout.
  const struct {
    std::string stem;
    std::uint32_t channels;
    std::string map;
  } cases[] = {
      {"aux4", 4, "aux0,aux1,aux2,aux3"},
      {"surround8", 8,
       "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
  };
  for (const auto& layout : cases) {
    SCOPED_TRACE(layout.stem);
    const std::string name = uniqueSourceName(layout.stem);
    // One "mono" per output channel, so every channel copies the sine's only channel; for four
    // channels this gives "mono,mono,mono,mono". remix=no keeps the channels copied rather than
    // mixed.
    std::string masterMap = "mono";
    for (std::uint32_t c = 1; c < layout.channels; ++c) masterMap += ",mono";
    LoadedModule source(
        *connection, "module-remap-source",
        "source_name=" + name + " master=sine channels=" + std::to_string(layout.channels) +
            " channel_map=" + layout.map + " master_channel_map=" + masterMap + " remix=no");
    ASSERT_TRUE(source.loaded());

    // Made after the module loaded on the same connection, so the new source is already known when
    // it is selected.
    PulseAudioEngineDriver driver(connection, main);
    driver.selectInputDevice(name);
    EXPECT_EQ(driver.inputFormat(),
              platform::AudioFormat::deinterleavedFloat(48000, layout.channels));
    std::uint64_t frames = 0;
    std::vector<double> energy(layout.channels, 0.0);
    bool wrongFormat = false;
    driver.installTap(4096, [&](platform::AudioBuffer buffer) {
      // Once a buffer with the wrong channel count arrives, every later buffer is ignored and the
      // wait below ends at once.
      wrongFormat = wrongFormat || buffer.channelCount() != layout.channels;
      if (wrongFormat) return;
      frames += buffer.frameLength();
      for (std::uint32_t c = 0; c < layout.channels; ++c) {
        // Sum of squares per channel, divided by the frame count later to give the RMS level.
        for (float sample : buffer.channel(c)) energy[c] += double{sample} * sample;
      }
    });
    ASSERT_NO_THROW(driver.start());
    const auto everyChannelSounds = [&] {
      return std::all_of(energy.begin(), energy.end(), [&](double sum) {
        // Each channel needs at least 4800 frames (a tenth of a second) and an RMS above 0.05. A
        // silent channel keeps the loop turning until the 10 s limit.
        return frames >= 4800 && std::sqrt(sum / static_cast<double>(frames)) > 0.05;
      });
    };
    EXPECT_TRUE(main->run([&] { return wrongFormat || everyChannelSounds(); }, 10s))
        << "frames " << frames;
    EXPECT_FALSE(wrongFormat);
    driver.stop();
    driver.removeTap();
  }
}

TEST_F(PulseAudioLiveTest, StartingARecordingListsTheSourcesAtMostOnce) {
  platform::testing::TemporaryFolder folder;
  // Permission and driver share the test's connection, so its round-trip count covers both.
  auto recorder = Recorder::create(
      std::make_shared<PulseAudioPermissionProvider>(connection, main),
      std::make_shared<PulseAudioEngineDriver>(connection, main), folder / "recordings",
      Recorder::Services{main, std::make_shared<platform::ThreadPoolQueue>(1),
                         std::make_shared<platform::SystemClock>()});
  recorder->selectInputDevice("sine");
  for (int take = 0; take < 3; ++take) {
    const auto before = [&] {
      platform::PulseAudioConnection::Lock lock(*connection);
      // Round trips are read under the lock before and after start, to count what start itself
      // cost.
      return connection->roundTrips(lock);
    }();
    recorder->start();
    const auto after = [&] {
      platform::PulseAudioConnection::Lock lock(*connection);
      return connection->roundTrips(lock);
    }();
    // One listing, when the server has changed since the last, and the stream's own connection.
    EXPECT_LE(after - before, 2u) << "take " << take;
    // Each take is cancelled so the next start begins a new one.
    recorder->cancel();
  }
}

TEST_F(PulseAudioLiveTest, RecordsTheSineAsSixteenKilohertzMono) {
  platform::testing::TemporaryFolder folder;
  auto worker = std::make_shared<platform::ThreadPoolQueue>(1);
  // Frames are counted at the driver, at 48 kHz, before any resampling.
  auto driver =
      std::make_shared<CountingDriver>(std::make_shared<PulseAudioEngineDriver>(connection, main));
  auto recorder =
      Recorder::create(std::make_shared<PulseAudioPermissionProvider>(connection, main), driver,
                       folder / "recordings",
                       Recorder::Services{main, worker, std::make_shared<platform::SystemClock>()});
  float loudest = 0;
  // Keeps the loudest level the recorder reported while recording.
  recorder->onLevel = [&](float level) { loudest = std::max(loudest, level); };

  ASSERT_EQ(recorder->microphonePermission(), MicrophonePermissionStatus::granted);
  recorder->selectInputDevice("sine");
  recorder->start();
  // The test source renders in blocks of two seconds, and a stream that joins it may wait for the
  // next block: the recording ends when two seconds of audio have arrived, however long it took.
  constexpr std::uint64_t kFrames = 2 * 48000;
  // 96000 frames is two seconds at 48 kHz. The 30 s limit allows for a stream that waits for the
  // source's next block.
  ASSERT_TRUE(main->run([&] { return driver->frames >= kFrames; }, 30s))
      << "frames " << driver->frames;
  // Frames can still arrive between this read and the stop, which the upper bound below allows
  // for.
  const std::uint64_t captured = driver->frames;
  std::optional<RecordingOutcome> outcome;
  // stop answers through the callback, and the loop is turned until it has.
  recorder->stop([&](RecordingOutcome result) { outcome = std::move(result); });
  ASSERT_TRUE(main->run([&] { return outcome.has_value(); }, 20s));
  // The outcome holds either a result or an error; on an error, its message is printed.
  ASSERT_TRUE(outcome->has_value()) << outcome->error().what();
  const auto& result = **outcome;

  // The expected file name is a timestamp with milliseconds and a Z, then an upper-case
  // hexadecimal identifier in five dash-separated groups, then .wav.
  EXPECT_TRUE(std::regex_match(
      result.fileURL.filename().string(),
      std::regex(
          R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}Z-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-)"
          R"([0-9A-F]{4}-[0-9A-F]{12}\.wav)")))
      << result.fileURL;
  EXPECT_EQ(result.fileURL.parent_path(), folder / "recordings");
  // A third of the frames that arrived, less what the resampler still holds.
  EXPECT_GT(result.sampleCount, static_cast<std::int64_t>(captured / 3) - 2000);
  EXPECT_LE(result.sampleCount, static_cast<std::int64_t>(captured / 3) + 16);
  EXPECT_GT(loudest, 0.05f);

  SF_INFO info{};
  SNDFILE* file = sf_open(result.fileURL.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  // The file must be 16 kHz mono, 16-bit PCM in a WAV container.
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The header's frame count agrees with the sample count the recorder reported.
  EXPECT_EQ(info.frames, result.sampleCount);
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // A 44-byte header plus two bytes per sample: 32000 samples give 64044 bytes, which leaves no
  // room for extra chunks.
  EXPECT_EQ(fs::file_size(result.fileURL), 44u + 2u * samples.size());
  // The sine's 440 Hz must survive resampling, as the strongest frequency between 100 and 4000 Hz,
  // within 5 Hz.
  EXPECT_NEAR(quorvane::testing::peakFrequency(samples, 16000, 100, 4000, 5), 440, 5);
}
