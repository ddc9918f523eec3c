/*
 * Tests of the Recorder, driven entirely by hand with no audio hardware and no real time. A manual
 * executor stands in for the main thread, and a manual worker queue holds the file writes until
 * they are run. A virtual clock is tied to that executor, and a fake driver and a fake permission
 * provider post their work back onto it. Each test calls the recorder, delivers buffers through
 * the fake driver and runs the queues. It then checks the order of driver calls, the callback
 * events, the log lines and the WAV files left in a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "modules/recorder/Recorder.h"
#include "modules/recorder/testing/FakeAudioEngineDriver.h"
#include "modules/recorder/testing/FakeMicrophonePermissionProvider.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/modules/recorder/RecorderErrorOf.h"

using namespace std::chrono_literals;
using quorvane::MicrophonePermissionStatus;
using quorvane::Recorder;
using quorvane::RecorderError;
using quorvane::RecordingOutcome;
using quorvane::RecordingResult;
using quorvane::testing::errorOf;
using quorvane::testing::FakeAudioEngineDriver;
using quorvane::testing::FakeMicrophonePermissionProvider;
namespace fs = std::filesystem;

namespace {

// 2026-03-01T09:15:42.123Z
const platform::WallTime kWallStart =
    platform::WallTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + 9h + 15min + 42s +
    123ms;

// Owned names are the stop time with dashes in place of colons, then five dash-separated hex
// groups of 8, 4, 4, 4 and 12 digits, then .wav.
const std::regex kOwnedName(
    R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d+Z-[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-)"
    R"([0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\.wav)",
    std::regex::icase);

// Each test gets a fresh folder, fakes and recorder. The fields are declared main first because
// the clock, the driver and the permission provider are built from it in declaration order.
class RecorderTest : public ::testing::Test {
 protected:
  // Built with the default limit. Tests that need another limit call makeRecorder again, which
  // replaces the recorder and rewires its callbacks.
  RecorderTest() { makeRecorder(Recorder::defaultMaximumDuration); }

  // The three callbacks only record what happened, so tests can compare the exact sequence of
  // captureEnded and automaticStop events. They also keep the last automatic outcome and every
  // reported level.
  void makeRecorder(double maximumDuration) {
    recorder = Recorder::create(permission, driver, folder / "recordings",
                                Recorder::Services{main, worker, clock}, maximumDuration);
    recorder->onCaptureEnded = [this] { events.emplace_back("captureEnded"); };
    recorder->onAutomaticStop = [this](RecordingOutcome outcome) {
      events.emplace_back("automaticStop");
      automatic = std::move(outcome);
    };
    recorder->onLevel = [this](float level) { levels.push_back(level); };
  }

  // Runs the main thread and the file writes until neither has anything left.
  void settle() {
    // Each pass runs everything ready on both queues and repeats while either ran something. A
    // finished write posts its completion back to main, and main work can queue more writes, so
    // one pass of each is not enough.
    while (main->runUntilIdle() + worker->runAll() > 0) {
    }
  }

  // Stops and writes; the outcome once everything has settled.
  RecordingOutcome stopAndSettle() {
    // The completion may never run; the EXPECT then fails, and notRecording is returned so the
    // caller still gets an outcome.
    std::optional<RecordingOutcome> outcome;
    recorder->stop([&](RecordingOutcome result) { outcome = std::move(result); });
    settle();
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(std::unexpected(RecorderError::notRecording()));
  }

  // Delivers `seconds` of 48 kHz input in 4096-frame buffers, running the main thread as it goes.
  void deliverSeconds(double seconds, float value = 0.1f) {
    // Rounded up to whole buffers: 1.0 s is 48000 / 4096 = 11.7, so 12 buffers, and 0.5 s is 6
    // buffers.
    const auto buffers = static_cast<int>(std::ceil(seconds * 48000 / 4096));
    // At most 64 buffers are queued before main runs, so the fake driver's queue stays small even
    // for 310 s, which is 3632 buffers.
    for (int done = 0; done < buffers; done += 64) {
      driver->deliverFrames(4096, value, std::min(64, buffers - done));
      main->runUntilIdle();
    }
  }

  std::vector<fs::path> recordingFiles() const {
    std::vector<fs::path> files;
    // With the error_code overload a recordings folder that was never created yields an empty list
    // instead of throwing.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder / "recordings", ignored)) {
      files.push_back(entry.path());
    }
    return files;
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::ManualExecutor> main = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::ManualWorkerQueue> worker =
      std::make_shared<platform::ManualWorkerQueue>();
  // The clock reads time from main, so main->advance both fires timers and moves the wall time
  // used in file names.
  std::shared_ptr<platform::VirtualClock> clock =
      std::make_shared<platform::VirtualClock>(main, kWallStart);
  std::shared_ptr<FakeAudioEngineDriver> driver = std::make_shared<FakeAudioEngineDriver>(main);
  std::shared_ptr<FakeMicrophonePermissionProvider> permission =
      std::make_shared<FakeMicrophonePermissionProvider>(main);
  std::shared_ptr<Recorder> recorder;
  std::vector<std::string> events;
  std::vector<float> levels;
  std::optional<RecordingOutcome> automatic;
  platform::ScopedLogCapture log;
};

}  // namespace

// Errors compare by case and, for device errors, by the device; the detail text of fileWriteFailed
// is ignored. Devices with the same id but different names share an id yet are not equal.
TEST(RecorderTypes, ErrorsCompareCaseAndDeviceOnly) {
  EXPECT_EQ(RecorderError::inputDeviceUnavailable("a"), RecorderError::inputDeviceUnavailable("a"));
  EXPECT_NE(RecorderError::inputDeviceUnavailable("a"), RecorderError::inputDeviceUnavailable("b"));
  EXPECT_EQ(RecorderError::fileWriteFailed("disk full"), RecorderError::fileWriteFailed());
  EXPECT_NE(RecorderError::captureBusy(), RecorderError::alreadyRecording());
  EXPECT_STREQ(RecorderError::inputDeviceUnavailable("mic").what(),
               "inputDeviceUnavailable(uid: mic)");

  const Recorder::InputDevice one{"usb", "USB Microphone"};
  const Recorder::InputDevice renamed{"usb", "Desk Microphone"};
  EXPECT_EQ(one.id(), renamed.id());
  EXPECT_NE(one, renamed);

  // One second at 16000 samples per second: the result derives its duration from the sample count.
  const auto result = RecordingResult::of("x.wav", 16000);
  EXPECT_EQ(result.duration, 1.0);
  EXPECT_EQ(result.sampleCount, 16000);
}

// With no device chosen the driver is told "default"; the tap for a recording is 4096 frames.
TEST_F(RecorderTest, StartAppliesTheDeviceThenTapsAndStartsTheEngine) {
  recorder->start();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_FALSE(recorder->isPreviewing());
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"selectInputDevice(default)", "installTap(4096)", "start"}));
  EXPECT_TRUE(events.empty());
}

// Denied and undetermined are both refused, and requestCount staying 0 shows that start never asks
// for permission.
TEST_F(RecorderTest, StartIsRefusedWithoutPermissionAndNeverPrompts) {
  for (auto status :
       {MicrophonePermissionStatus::denied, MicrophonePermissionStatus::undetermined}) {
    permission->setStatus(status);
    EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::microphonePermissionDenied());
    EXPECT_EQ(errorOf([&] { recorder->startPreview(); }),
              RecorderError::microphonePermissionDenied());
  }
  EXPECT_EQ(permission->requestCount, 0);
  EXPECT_TRUE(driver->calls.empty());
  EXPECT_FALSE(recorder->isRecording());
}

// The same error is returned while capturing, while the write after stop is still queued, and
// while the microphone test runs. The running capture is not disturbed.
TEST_F(RecorderTest, StartWhileCapturingOrWritingFailsAndLeavesTheCaptureAlone) {
  recorder->start();
  EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::alreadyRecording());
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(driver->running());

  deliverSeconds(0.5);
  recorder->stop([](RecordingOutcome) {});
  EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::alreadyRecording());  // finalizing
  settle();

  recorder->startPreview();
  EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::alreadyRecording());
  EXPECT_TRUE(recorder->isPreviewing());
}

// Driver errors reach the log with their own text, while rejected input formats log the
// engineUnavailable error itself. After every failure the tap is gone and the last driver call is
// stop.
TEST_F(RecorderTest, EngineFailuresAreLoggedAndBecomeEngineUnavailable) {
  struct Case {
    const char* name;
    std::optional<std::string> tapFailure, startFailure;
    platform::AudioFormat format;
    std::string line;
  };
  const auto good = platform::AudioFormat::deinterleavedFloat(48000, 2);
  const std::vector<Case> cases = {
      {"engine start", std::nullopt, "device busy", good,
       "[recorder] engine start failed: device busy"},
      {"tap", "no input node", std::nullopt, good, "[recorder] engine start failed: no input node"},
      {"interleaved input", std::nullopt, std::nullopt,
       platform::AudioFormat{48000, 2, platform::SampleType::float32, true},
       "[recorder] engine start failed: engineUnavailable: unusable input format"},
      {"integer input", std::nullopt, std::nullopt,
       platform::AudioFormat{48000, 1, platform::SampleType::int16, false},
       "[recorder] engine start failed: engineUnavailable: unusable input format"},
      {"no channels", std::nullopt, std::nullopt,
       platform::AudioFormat::deinterleavedFloat(48000, 0),
       "[recorder] engine start failed: engineUnavailable: unusable input format"},
  };
  // Log and call history are cleared per case so each case's single line and final stop are
  // checked alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    driver->calls.clear();
    driver->installTapFailure = c.tapFailure;
    driver->startFailure = c.startFailure;
    driver->format = c.format;
    EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::engineUnavailable());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(driver->tapInstalled());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(driver->calls.back(), "stop");
  }
  // The microphone test fails the same way, silently.
  log.clear();
  driver->startFailure = "device busy";
  driver->format = good;
  // The same failure from startPreview leaves the log empty.
  EXPECT_EQ(errorOf([&] { recorder->startPreview(); }), RecorderError::engineUnavailable());
  EXPECT_TRUE(log.messages().empty());

  // With the failure gone start succeeds, so each earlier failure left the recorder idle.
  driver->startFailure.reset();
  recorder->start();
  EXPECT_TRUE(recorder->isRecording());
}

// Stop ends the capture synchronously and queues exactly one write; the file exists only after the
// worker runs.
TEST_F(RecorderTest, StopEndsCaptureAtOnceAndWritesTheFileInTheBackground) {
  recorder->start();
  deliverSeconds(1.0);
  driver->calls.clear();

  std::optional<RecordingOutcome> outcome;
  recorder->stop([&](RecordingOutcome result) {
    events.emplace_back("completion");
    outcome = std::move(result);
  });
  // The capture has ended before anything is written.
  EXPECT_EQ(events, std::vector<std::string>{"captureEnded"});
  // The tap is removed before the engine stops.
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"removeTap", "stop"}));
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(worker->pendingCount(), 1u);
  EXPECT_TRUE(recordingFiles().empty());

  settle();
  EXPECT_EQ(events, (std::vector<std::string>{"captureEnded", "completion"}));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().what();
  const RecordingResult& result = **outcome;
  // 12 buffers of 4096 frames at 48 kHz.
  EXPECT_EQ(result.sampleCount, 12 * 4096 / 3);
  EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(result.sampleCount) / 16000);
  EXPECT_EQ(result.fileURL.parent_path(), folder / "recordings");
  EXPECT_TRUE(std::regex_match(result.fileURL.filename().string(), kOwnedName));
  EXPECT_TRUE(result.fileURL.filename().string().starts_with("2026-03-01T09-15-42.123Z-"));
  // 44 bytes ahead of two bytes per sample: 44 + 2 × 16384 = 32812 bytes.
  EXPECT_EQ(fs::file_size(result.fileURL),
            44u + 2u * static_cast<std::uint64_t>(result.sampleCount));

  struct stat file {};
  ASSERT_EQ(::stat(result.fileURL.c_str(), &file), 0);
  // Only the owner may read or write the file, and only the owner may enter the folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat recordings {};
  ASSERT_EQ(::stat((folder / "recordings").c_str(), &recordings), 0);
  EXPECT_EQ(recordings.st_mode & 0777, 0700u);

  // Idle again: a new recording can start.
  recorder->start();
  EXPECT_TRUE(recorder->isRecording());
}

// The second stop finds nothing recording and completes at once with notRecording, while the first
// completion is still pending.
TEST_F(RecorderTest, SecondStopWhileWritingCompletesAtOnceAndTheFirstStillFinishes) {
  recorder->start();
  deliverSeconds(0.5);
  std::optional<RecordingOutcome> first, second;
  recorder->stop([&](RecordingOutcome result) { first = std::move(result); });
  recorder->stop([&](RecordingOutcome result) { second = std::move(result); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::unexpected(RecorderError::notRecording()));
  EXPECT_FALSE(first.has_value());

  // Cancel during the write neither adds an event nor drops the queued write, which still produces
  // one file.
  recorder->cancel();  // while finalizing: nothing
  EXPECT_EQ(events, std::vector<std::string>{"captureEnded"});
  settle();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  EXPECT_EQ(recordingFiles().size(), 1u);
}

// With no samples the write fails without creating the recordings folder. No samples come back
// with the error, since there are none.
TEST_F(RecorderTest, StopWithoutSamplesFailsTheWriteAndCreatesNothing) {
  recorder->start();
  const auto outcome = stopAndSettle();
  EXPECT_EQ(outcome, std::unexpected(RecorderError::fileWriteFailed()));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[recorder] file write failed: fileWriteFailed: no samples to write"});
  EXPECT_EQ(outcome.error().unsavedSamples(), nullptr);
  EXPECT_FALSE(fs::exists(folder / "recordings"));
  recorder->start();  // idle again
}

TEST_F(RecorderTest, StopWithoutRecordingCompletesSynchronouslyAndLeavesTheTestRunning) {
  std::optional<RecordingOutcome> idle;
  recorder->stop([&](RecordingOutcome result) { idle = std::move(result); });
  EXPECT_EQ(idle, std::unexpected(RecorderError::notRecording()));

  recorder->startPreview();
  std::optional<RecordingOutcome> previewing;
  recorder->stop([&](RecordingOutcome result) { previewing = std::move(result); });
  EXPECT_EQ(previewing, std::unexpected(RecorderError::notRecording()));
  EXPECT_TRUE(recorder->isPreviewing());
  EXPECT_TRUE(events.empty());
}

TEST_F(RecorderTest, WriteFailureIsLoggedAndTheRecorderIsIdleAgain) {
  // A plain file where the recordings folder should be.
  { std::ofstream(folder / "recordings") << "not a folder"; }
  recorder->start();
  deliverSeconds(0.5);
  const auto outcome = stopAndSettle();
  EXPECT_EQ(outcome, std::unexpected(RecorderError::fileWriteFailed()));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("[recorder] file write failed: fileWriteFailed: "));
  // The recording itself comes back with the error, so that it can be transcribed from memory.
  ASSERT_TRUE(outcome.error().unsavedSamples());
  // 0.5 s is 6 buffers, 24576 frames at 48 kHz, or 8192 samples at 16 kHz; at least 8000 must come
  // back.
  EXPECT_GE(outcome.error().unsavedSamples()->size(), 8000u) << "half a second at 16 kHz";
  recorder->start();
  EXPECT_TRUE(recorder->isRecording());
}

// The user may move the recordings elsewhere and leave a link in their place; the private
// temporary fallback, in a place others can write to, is never taken through a link.
TEST_F(RecorderTest, RecordingsFolderLinkedByTheUserIsUsedButNotAsTheFallback) {
  // Records 12 buffers into the given recorder and returns its outcome once both queues are
  // settled.
  const auto record = [&](const std::shared_ptr<Recorder>& into) {
    into->start();
    driver->deliverFrames(4096, 0.1f, 12);
    main->runUntilIdle();
    std::optional<RecordingOutcome> outcome;
    into->stop([&](RecordingOutcome result) { outcome = std::move(result); });
    settle();
    return outcome.value_or(std::unexpected(RecorderError::notRecording()));
  };
  fs::create_directory(folder / "elsewhere");
  const auto paths = platform::AppPaths::underRoot(folder.path());
  fs::create_directories(paths.recordingsFolder().parent_path());
  // The recordings folder under the data root is a link to elsewhere; the file is written through
  // it and lands in elsewhere.
  fs::create_directory_symlink(folder / "elsewhere", paths.recordingsFolder());
  const auto kept =
      record(Recorder::create(permission, driver, paths, Recorder::Services{main, worker, clock}));
  ASSERT_TRUE(kept.has_value()) << kept.error().what();
  EXPECT_EQ(kept->fileURL.parent_path(), paths.recordingsFolder());
  EXPECT_TRUE(fs::is_regular_file(folder / "elsewhere" / kept->fileURL.filename()));

  // These paths give no data folder, so the recorder falls back to the private temporary folder,
  // made a link here too.
  const platform::AppPaths noDataFolder("", "", folder / "tmp" / "quorvane");
  fs::create_directory(folder / "tmp");
  fs::create_directory_symlink(folder / "elsewhere", noDataFolder.privateTemporaryFolder());
  const auto refused = record(
      Recorder::create(permission, driver, noDataFolder, Recorder::Services{main, worker, clock}));
  EXPECT_EQ(refused, std::unexpected(RecorderError::fileWriteFailed()));
  // Still one file: the refused recording wrote nothing into elsewhere.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "elsewhere"), fs::directory_iterator()),
            1);
}

// The resampler holds back some input; stop must drain it so no input frame is lost.
TEST_F(RecorderTest, StopKeepsTheLastMillisecondsThatTheResamplerHeld) {
  recorder->start();
  driver->deliverFrames(4096, 0.1f, 3);
  main->runUntilIdle();
  const auto outcome = stopAndSettle();
  ASSERT_TRUE(outcome.has_value());
  // Every input frame arrives: 3 × 4096 frames at 48 kHz are 4096 samples at 16 kHz.
  EXPECT_EQ(outcome->sampleCount, 4096);
  // The file ends with the input's level, not with the filter's empty delay line.
  std::ifstream file(outcome->fileURL, std::ios::binary);
  // The last 16 samples, 32 bytes, are read from the end of the file.
  file.seekg(-2 * 16, std::ios::end);
  std::int16_t tail[16] = {};
  file.read(reinterpret_cast<char*>(tail), sizeof tail);
  // Input 0.1 boosted by 1.1 is 0.11; a tail taken from an undrained filter would be near zero
  // instead.
  for (std::int16_t sample : tail) EXPECT_NEAR(sample / 32767.0, 0.11, 0.02);
}

// Cancel ends the capture like stop, removing the tap then stopping the engine, but queues no
// write.
TEST_F(RecorderTest, CancelDiscardsTheRecording) {
  recorder->start();
  deliverSeconds(0.5);
  driver->calls.clear();
  recorder->cancel();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(events, std::vector<std::string>{"captureEnded"});
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"removeTap", "stop"}));
  settle();
  EXPECT_EQ(worker->pendingCount(), 0u);
  EXPECT_TRUE(recordingFiles().empty());

  // With nothing running, cancel reports no second captureEnded.
  recorder->cancel();  // idle: nothing
  EXPECT_EQ(events.size(), 1u);
}

// Buffers queued for one capture must not reach the next one, and a buffer queued before stop is
// not counted.
TEST_F(RecorderTest, BuffersOfAnEarlierCaptureChangeNothing) {
  // What one fresh buffer gives, for comparison.
  auto reference = driver->makeBuffer(4096, 0.1f);
  Recorder::boostInput(reference);
  std::vector<float> expected;
  platform::SampleRateConverter converter;
  converter.append(reference, expected);
  converter.drain(expected);

  recorder->start();
  // These three are still queued when cancel runs, so the restarted capture must ignore them.
  driver->deliverFrames(4096, 0.1f, 3);  // queued, not yet handled
  recorder->cancel();
  recorder->start();
  driver->deliverFrames(4096, 0.1f, 1);
  main->runUntilIdle();
  driver->deliverFrames(4096, 0.1f, 1);  // queued, then stopped before it is handled
  const auto outcome = stopAndSettle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->sampleCount, static_cast<std::int64_t>(expected.size()));
  // Only the one buffer handled before stop was metered.
  EXPECT_EQ(levels.size(), 1u);
}

TEST_F(RecorderTest, WatchdogEndsTheRecordingAtTheLimitAndCapsTheSamples) {
  recorder->start();
  // All 3632 buffers are handled before the virtual clock moves, so the cap alone limits the
  // samples.
  deliverSeconds(310);  // more than the limit, all before it falls due

  // The limit falls due exactly 300 s after start: not 1 ms earlier, and at once when it is
  // reached.
  main->advance(300s - 1ms);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(events.empty());
  main->advance(1ms);
  EXPECT_EQ(events, std::vector<std::string>{"captureEnded"});
  EXPECT_FALSE(recorder->isRecording());

  settle();
  EXPECT_EQ(events, (std::vector<std::string>{"captureEnded", "automaticStop"}));
  ASSERT_TRUE(automatic.has_value());
  ASSERT_TRUE(automatic->has_value());
  // 300 s at 16 kHz is 4,800,000 samples, and the file is 44 + 9,600,000 bytes.
  EXPECT_EQ((*automatic)->sampleCount, 4'800'000);
  EXPECT_EQ((*automatic)->duration, 300.0);
  EXPECT_EQ(fs::file_size((*automatic)->fileURL), 44u + 2u * 4'800'000u);
}

// The first recording starts at 0 and stops at 200 s, and the second starts at 200 s. The first
// watchdog would fall due at 300 s, reached at 350 s; the second falls due at 500 s.
TEST_F(RecorderTest, WatchdogOfAnEarlierRecordingNeverStopsALaterOne) {
  recorder->start();
  deliverSeconds(0.2);
  main->advance(200s);
  stopAndSettle();

  recorder->start();
  main->advance(150s);  // the first watchdog would have fired here
  EXPECT_TRUE(recorder->isRecording());
  main->advance(150s);
  EXPECT_FALSE(recorder->isRecording());
}

// 0.5 s at 16 kHz is 8000 samples, although 2 s (24 buffers) were delivered.
TEST_F(RecorderTest, FractionalLimitCapsAtWholeSamples) {
  makeRecorder(0.5);
  recorder->start();
  deliverSeconds(2);
  main->advance(500ms);
  settle();
  ASSERT_TRUE(automatic.has_value() && automatic->has_value());
  EXPECT_EQ((*automatic)->sampleCount, 8000);
}

// Zero, negative, infinite and NaN limits all throw at creation.
TEST_F(RecorderTest, InvalidLimitIsRefusedAtConstruction) {
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(makeRecorder(bad), std::invalid_argument);
  }
}

TEST_F(RecorderTest, ConversionFailureEndsTheRecording) {
  // Start succeeds; only the first buffer's conversion fails.
  driver->format = platform::AudioFormat::deinterleavedFloat(100, 1);  // no device runs at 100 Hz
  recorder->start();
  driver->deliverFrames(64);
  main->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  // The failure ends the recording during the main run with automaticStop and no write, so no
  // settle is needed before checking.
  EXPECT_EQ(events, (std::vector<std::string>{"captureEnded", "automaticStop"}));
  EXPECT_EQ(automatic, std::unexpected(RecorderError::formatConversionFailed()));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("[recorder] format conversion failed: "));
  EXPECT_FALSE(driver->tapInstalled());
  EXPECT_FALSE(driver->running());
  // The failing buffer reports no level.
  EXPECT_TRUE(levels.empty());
  settle();
  EXPECT_TRUE(recordingFiles().empty());
}

// Each sample is multiplied by 1.1 and clamped to -1…1: 0.95 gives 1.0, and 0.5 gives 0.55.
// Infinities and NaN become 0, while the largest finite float is clamped to 1.
TEST(RecorderGain, BoostsClampsAndZeroesNonFiniteSamples) {
  struct Case {
    float in, out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {0.95f, 1.0f},         {-2.0f, -1.0f},        {0.5f, 0.5f * 1.1f},
      {-0.5f, -0.5f * 1.1f}, {0.0f, 0.0f},          {inf, 0.0f},
      {-inf, 0.0f},          {std::nanf(""), 0.0f}, {std::numeric_limits<float>::max(), 1.0f}};
  // Capacity and frame length both equal the number of cases, one sample per case in each of two
  // channels.
  platform::AudioBuffer buffer(48000, 2, static_cast<std::uint32_t>(cases.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(cases.size()));
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    buffer.channel(0)[i] = cases[i].in;
    buffer.channel(1)[i] = cases[i].in;
  }
  Recorder::boostInput(buffer);
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffer.channel(0)[i], cases[i].out);
    EXPECT_EQ(buffer.channel(1)[i], cases[i].out);
  }
}

// One channel at 1 and one at 0 over 1024 frames give sqrt(1024 / 2048) = sqrt(0.5), about 0.707.
// A level of 3 is capped at 1, and no frames give 0.
TEST(RecorderLevel, IsTheRootMeanSquareOfAllChannelsAtMostOne) {
  struct Case {
    const char* name;
    std::uint32_t channels, frames;
    float left, right;
    float level;
  };
  const std::vector<Case> cases = {
      {"silence", 2, 1024, 0.0f, 0.0f, 0.0f},
      {"constant half", 2, 1024, 0.5f, 0.5f, 0.5f},
      {"full scale", 1, 1024, 1.0f, 0.0f, 1.0f},
      {"over full scale", 1, 1024, 3.0f, 0.0f, 1.0f},
      {"one loud channel", 2, 1024, 1.0f, 0.0f, std::sqrt(0.5f)},
      {"no frames", 2, 0, 1.0f, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::AudioBuffer buffer(48000, c.channels, 1024);
    buffer.setFrameLength(c.frames);
    for (float& s : buffer.channel(0)) s = c.left;
    if (c.channels > 1)
      for (float& s : buffer.channel(1)) s = c.right;
    EXPECT_NEAR(Recorder::rmsLevel(buffer), c.level, 1e-5f);
  }
}

// A 44.1 kHz input is accepted too; the level of 0.5 is measured after the 1.1 gain, so 0.55.
TEST_F(RecorderTest, EachBufferReportsItsLevelAfterTheGain) {
  driver->format = platform::AudioFormat::deinterleavedFloat(44100, 2);
  recorder->start();
  driver->deliverFrames(4096, 0.5f);
  driver->deliverFrames(4096, 0.0f);
  main->runUntilIdle();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0], 0.55f, 1e-5f);
  EXPECT_EQ(levels[1], 0.0f);
}

TEST_F(RecorderTest, MicrophoneTestMetersAndEndsByItselfAfterAtMostThirtySeconds) {
  // 100 s are asked for but the test ends after 30 s, and its tap is 1024 frames rather than 4096.
  recorder->startPreview(100);
  EXPECT_TRUE(recorder->isPreviewing());
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"selectInputDevice(default)", "installTap(1024)", "start"}));
  driver->deliverFrames(1024, 0.5f);
  main->runUntilIdle();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0], 0.55f, 1e-5f);

  main->advance(30s - 1ms);
  EXPECT_TRUE(recorder->isPreviewing());
  main->advance(1ms);
  EXPECT_FALSE(recorder->isPreviewing());
  // Ending the test reports a final level of 0 and stops the engine; it fires no recording events
  // and writes nothing.
  EXPECT_EQ(levels.back(), 0.0f);
  EXPECT_FALSE(driver->running());
  EXPECT_TRUE(events.empty());  // the test is no recording
  settle();
  EXPECT_TRUE(recordingFiles().empty());
}

TEST_F(RecorderTest, MicrophoneTestRefusesBadDurationsAndBusyStates) {
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // Bad durations are refused before the driver is touched.
    EXPECT_EQ(errorOf([&] { recorder->startPreview(bad); }), RecorderError::engineUnavailable());
  }
  EXPECT_TRUE(driver->calls.empty());

  recorder->start();
  // Preview during a recording is captureBusy, whereas start during a preview is alreadyRecording.
  EXPECT_EQ(errorOf([&] { recorder->startPreview(); }), RecorderError::captureBusy());
  recorder->stopPreview();  // during a recording: nothing
  EXPECT_TRUE(recorder->isRecording());

  recorder->cancel();
  recorder->startPreview();
  EXPECT_EQ(errorOf([&] { recorder->startPreview(); }), RecorderError::captureBusy());
}

// Each way of ending the test drops the buffer queued before it and reports only the closing 0
// level.
TEST_F(RecorderTest, CancelOrStopEndsTheMicrophoneTestAndLateBuffersAreIgnored) {
  for (bool viaCancel : {true, false}) {
    SCOPED_TRACE(viaCancel ? "cancel" : "stopPreview");
    levels.clear();
    recorder->startPreview(5);
    driver->deliverFrames(1024, 0.5f);  // queued before the end
    if (viaCancel) {
      recorder->cancel();
    } else {
      recorder->stopPreview();
    }
    main->runUntilIdle();
    EXPECT_EQ(levels, std::vector<float>{0.0f});
    EXPECT_FALSE(recorder->isPreviewing());
    // 10 s is past the 5 s the test asked for; no second level means its timer was removed.
    main->advance(10s);  // its timer is gone
    EXPECT_EQ(levels.size(), 1u);
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(RecorderTest, DeviceSelectionIsRememberedAndRevalidatedAtEveryStart) {
  driver->devices = {{"usb", "USB Microphone"}, {"builtin", "Built-in Microphone"}};
  EXPECT_EQ(recorder->inputDevices(), driver->devices);

  // The choice is checked against the listed devices and remembered; each start selects it again.
  recorder->selectInputDevice("usb");
  recorder->start();
  EXPECT_EQ(driver->selectedDevice(), "usb");
  recorder->cancel();

  // Unlisted: refused, the remembered device stays.
  EXPECT_EQ(errorOf([&] { recorder->selectInputDevice("gone"); }),
            RecorderError::inputDeviceUnavailable("gone"));
  driver->calls.clear();
  recorder->start();
  EXPECT_EQ(driver->calls.front(), "selectInputDevice(usb)");
  recorder->cancel();

  // Unplugged: the next start fails with its UID, and the default input still works.
  driver->devices = {{"builtin", "Built-in Microphone"}};
  EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::inputDeviceUnavailable("usb"));
  EXPECT_EQ(errorOf([&] { recorder->startPreview(); }),
            RecorderError::inputDeviceUnavailable("usb"));
  recorder->selectInputDevice(std::nullopt);
  recorder->start();
  EXPECT_EQ(driver->selectedDevice(), std::nullopt);
  EXPECT_TRUE(recorder->isRecording());

  // The device cannot be changed while capturing.
  EXPECT_EQ(errorOf([&] { recorder->selectInputDevice("builtin"); }), RecorderError::captureBusy());
}

TEST_F(RecorderTest, DriverSelectionErrorsPassThroughAndKeepTheRememberedDevice) {
  driver->devices = {{"usb", "USB Microphone"}, {"builtin", "Built-in Microphone"}};
  recorder->selectInputDevice("usb");
  // A driver error on selecting passes through unchanged and the remembered device stays usb.
  // Start selects it again, so start fails the same way until the failure is cleared.
  driver->selectFailure = RecorderError::engineUnavailable();
  EXPECT_EQ(errorOf([&] { recorder->selectInputDevice("builtin"); }),
            RecorderError::engineUnavailable());
  EXPECT_EQ(errorOf([&] { recorder->start(); }), RecorderError::engineUnavailable());
  EXPECT_FALSE(recorder->isRecording());
  driver->selectFailure.reset();
  driver->calls.clear();
  recorder->start();
  EXPECT_EQ(driver->calls.front(), "selectInputDevice(usb)");
}

// The clock is not advanced, so all three names share the same timestamp prefix and differ only in
// the hex part.
TEST_F(RecorderTest, RecordingsStoppedInTheSameMillisecondGetDifferentOwnedNames) {
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    recorder->start();
    deliverSeconds(0.1);
    const auto outcome = stopAndSettle();
    ASSERT_TRUE(outcome.has_value());
    files.push_back(outcome->fileURL);
  }
  for (const auto& file : files) {
    EXPECT_TRUE(std::regex_match(file.filename().string(), kOwnedName)) << file;
    EXPECT_TRUE(file.filename().string().starts_with("2026-03-01T09-15-42.123Z-"));
  }
  EXPECT_NE(files[0], files[1]);
  EXPECT_NE(files[1], files[2]);
  EXPECT_NE(files[0], files[2]);
  EXPECT_EQ(recordingFiles().size(), 3u);
}

TEST_F(RecorderTest, NameUsesTheStopTimeInUtcWithMilliseconds) {
  // A 24-hour limit keeps the watchdog from firing during the long advance.
  makeRecorder(24 * 3600);
  recorder->start();
  deliverSeconds(0.1);
  // 09:15:42.123 plus 15:44:17.900 is 25:00:00.023, which is 01:00:00.023 on the next day: the
  // name takes the stop time, not the start time.
  main->advance(15h + 44min + 17s + 900ms);  // across midnight UTC
  const auto outcome = stopAndSettle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->fileURL.filename().string().starts_with("2026-03-02T01-00-00.023Z-"))
      << outcome->fileURL;
}

TEST_F(RecorderTest, DestroyingTheRecorderStopsCaptureAndDropsPendingWork) {
  recorder->start();
  deliverSeconds(0.5);
  bool completed = false;
  recorder->stop([&](RecordingOutcome) { completed = true; });
  // Destroying the recorder while its write is queued drops it: the completion never runs and no
  // file appears.
  recorder.reset();  // while the write is still pending
  settle();
  EXPECT_FALSE(completed);
  EXPECT_TRUE(recordingFiles().empty());

  makeRecorder(300);
  levels.clear();
  recorder->start();
  driver->deliverFrames(4096);
  // Destruction removes the tap and stops the engine at once. Advancing 400 s passes the 300 s
  // limit, and the buffer still queued reports no level.
  recorder.reset();
  EXPECT_FALSE(driver->tapInstalled());
  EXPECT_FALSE(driver->running());
  main->advance(400s);  // the late buffer and the watchdog find nobody
  EXPECT_TRUE(levels.empty());
}

TEST_F(RecorderTest, PermissionIsReadAndRequestedThroughTheProvider) {
  permission->setStatus(MicrophonePermissionStatus::undetermined);
  EXPECT_EQ(recorder->microphonePermission(), MicrophonePermissionStatus::undetermined);
  permission->requestAnswer = MicrophonePermissionStatus::denied;
  std::optional<MicrophonePermissionStatus> answer;
  // The answer arrives only when main runs, and the status read afterwards is the answer given.
  recorder->requestMicrophonePermission(
      [&](MicrophonePermissionStatus status) { answer = status; });
  EXPECT_FALSE(answer.has_value());
  main->runUntilIdle();
  EXPECT_EQ(answer, MicrophonePermissionStatus::denied);
  EXPECT_EQ(recorder->microphonePermission(), MicrophonePermissionStatus::denied);
}

TEST(RecorderFolder, DefaultsToTheDataFolderOrThePrivateTemporaryFolder) {
  const auto paths = platform::AppPaths::underRoot("/home/someone");
  // With a data folder, recordings go to its recordings folder. Without one, the private temporary
  // folder itself is used.
  EXPECT_EQ(Recorder::defaultRecordingsDirectory(paths), paths.recordingsFolder());
  const platform::AppPaths noData("", "", "/run/user/1000/quorvane");
  EXPECT_EQ(Recorder::defaultRecordingsDirectory(noData), "/run/user/1000/quorvane");
}
