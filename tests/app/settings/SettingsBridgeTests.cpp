/*
 * Checks how SettingsBridge turns recorder, login-item, desktop and file-system outcomes into its
 * runtime fields and into the calls it makes. Each test drives the bridge through the fixture's
 * fakes and flips fixture fields to change what the core or the desktop answers. Tests run the
 * manual executor where work waits for the main loop. Several tests read statuses straight after a
 * call with no executor run, so those updates are made before the call returns.
 */
#include "app/settings/SettingsBridge.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/TestSupport.h"
#include "tests/app/settings/SettingsBridgeFixture.h"

namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using AudioDevice = SettingsRuntimeModel::AudioDevice;
using Pane = SettingsBridge::SystemSettingsPane;

using SettingsBridgeTest = testing::SettingsBridgeFixture;

TEST_F(SettingsBridgeTest, EachStoreChangeCallsTheHookOnceAfterItIsStored) {
  store->setLanguage(SettingsStore::Language::japanese);
  EXPECT_TRUE(configurationChanges.empty()) << "the hook waits for the main loop";
  // Setting the same value twice still queues a call each time. That gives three calls, all
  // reading the language stored when they run.
  store->setLanguage(SettingsStore::Language::spanish);
  store->setLanguage(SettingsStore::Language::spanish);
  executor->runUntilIdle();
  EXPECT_EQ(configurationChanges,
            (std::vector<SettingsStore::Language>(3, SettingsStore::Language::spanish)));
}

TEST_F(SettingsBridgeTest, AnUnpluggedDeviceFallsBackToTheDefaultWithoutCallingTheHook) {
  // The stored device is not one of the driver's two. The hook calls from this set are run and
  // then cleared, so the final empty check covers only startRecording.
  store->setInputDeviceUID("gone-mic");
  executor->runUntilIdle();
  configurationChanges.clear();

  // Two refreshes still list the missing device only once, last, with a generic name and marked
  // unavailable.
  bridge->refresh();
  bridge->refresh();
  EXPECT_EQ(bridge->runtime().audioDevices.get(),
            (std::vector<AudioDevice>{{"usb-mic", "USB Microphone", true},
                                      {"builtin", "Built-in", true},
                                      {"gone-mic", "Selected microphone", false}}));

  // Starting with the missing device records from the default: the driver selects nothing and the
  // store is set back to system-default. Even after the executor runs, no hook call is queued.
  bridge->startRecording(DictationConfiguration(*store));
  executor->runUntilIdle();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(driver->selectedDevice(), std::nullopt);
  EXPECT_EQ(store->inputDeviceUID(), "system-default");
  EXPECT_TRUE(configurationChanges.empty());
  EXPECT_EQ(bridge->runtime().microphoneStatus.get(), ServiceStatus::ready("Granted"));
}

TEST_F(SettingsBridgeTest, MicrophoneStatusFollowsPermissionSelectionAndCaptureFailures) {
  // Denied permission throws RecorderError before the driver is touched, and the status says so.
  permission->setStatus(MicrophonePermissionStatus::denied);
  EXPECT_THROW(bridge->startRecording(DictationConfiguration(*store)), RecorderError);
  EXPECT_EQ(bridge->runtime().microphoneStatus.get(),
            ServiceStatus::unavailable("Microphone access is required"));
  EXPECT_TRUE(driver->calls.empty()) << "nothing is selected without permission";

  permission->setStatus(MicrophonePermissionStatus::granted);
  // A driver start failure turns the status to the error case; clearing it and starting again
  // returns to ready.
  driver->startFailure = "device busy";
  EXPECT_ANY_THROW(bridge->startRecording(DictationConfiguration(*store)));
  EXPECT_EQ(bridge->runtime().microphoneStatus.get().kind, ServiceStatus::Case::error);

  driver->startFailure.reset();
  bridge->startRecording(DictationConfiguration(*store));
  EXPECT_EQ(bridge->runtime().microphoneStatus.get(), ServiceStatus::ready("Granted"));
}

TEST_F(SettingsBridgeTest, DeliveryOutcomesBecomeTheOutputStatus) {
  struct Case {
    TextOutput::Result result;
    ServiceStatus status;
  };
  // One bridge takes every case in turn, so each showOutput replaces the status the previous one
  // set.
  for (const Case& c : {
           Case{TextOutput::Result::copiedToClipboard(""),
                ServiceStatus::ready("Copied to clipboard. ")},
           Case{TextOutput::Result::pasteDispatched(),
                ServiceStatus::ready("Paste sent; use Copy last transcript if needed")},
           Case{TextOutput::Result::insertedUsingAccessibility(),
                ServiceStatus::ready("Inserted into the original field")},
           Case{TextOutput::Result::nothingToDeliver(), ServiceStatus::ready("No text to insert")},
           Case{TextOutput::Result::cancelled(),
                ServiceStatus::unavailable("Dictation interrupted")},
       }) {
    bridge->showOutput(c.result);
    EXPECT_EQ(bridge->runtime().outputStatus.get(), c.status);
  }
}

TEST_F(SettingsBridgeTest, CleanupWaitsWhileTheMicrophoneTestRunsAndCountsWhatItDeleted) {
  bridge->cleanup(std::nullopt, SettingsStore::RetentionPolicy::deleteAfterTranscription);
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(), ServiceStatus::ready("No cleanup running"))
      << "without a file nothing runs under delete-after-transcription";

  const auto first = recording(1);
  bridge->startPreview();
  ASSERT_TRUE(bridge->runtime().isPreviewing.get());
  // While the microphone test previews, cleanup leaves the file in place and reports nothing
  // running.
  bridge->cleanup(first, SettingsStore::RetentionPolicy::deleteAfterTranscription);
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(), ServiceStatus::ready("No cleanup running"));

  // Stopping the preview also sets the input level back to 0.
  bridge->stopPreview();
  EXPECT_FALSE(bridge->runtime().isPreviewing.get());
  EXPECT_EQ(bridge->runtime().inputLevel.get(), 0);
  const auto second = recording(2);
  // This call removes the file left during the preview as well as the new one, and the bridge is
  // no longer busy afterwards.
  bridge->cleanup(second, SettingsStore::RetentionPolicy::deleteAfterTranscription);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(),
            ServiceStatus::ready("Cleanup complete: 1 recording(s) deleted"));
  EXPECT_FALSE(bridge->runtime().isBusy.get());
}

TEST_F(SettingsBridgeTest, DeleteAllSparesQueuedAndInFlightRecordings) {
  bridge->deleteAll();
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(), ServiceStatus::ready("No recordings to delete"));

  const auto queued = recording(1);
  const auto old = recording(2);
  const auto other = recording(3);
  // With canMutate false, the file handed to cleanup is queued and deleteAll is refused outright.
  canMutate = false;
  bridge->cleanup(queued, SettingsStore::RetentionPolicy::deleteAfterTranscription);
  bridge->deleteAll();
  EXPECT_TRUE(std::filesystem::exists(old)) << "refused while a dictation is in flight";

  canMutate = true;
  // Once allowed, deleteAll spares the queued file and removes the other two, reporting 2 of the 3
  // present.
  bridge->deleteAll();
  EXPECT_TRUE(std::filesystem::exists(queued));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(), ServiceStatus::ready("Deleted 2 recording(s)"));
}

TEST_F(SettingsBridgeTest, RefreshReadsPermissionsLoginItemAndTheCoresAnswers) {
  // Each fake answer maps to one row. An undetermined hot-key permission gives the Input
  // Monitoring message, an untrusted output system gives unavailable accessibility, canMutate
  // false gives busy, and canRetry true gives a retry offer.
  hotkeyPermission->status = InputMonitoringStatus::undetermined;
  outputSystem->accessibilityTrusted = false;
  canMutate = false;
  bridge->refresh();
  auto& runtime = bridge->runtime();
  EXPECT_EQ(runtime.inputMonitoringStatus.get(),
            ServiceStatus::unavailable("Input Monitoring is required for Fn in other apps"));
  EXPECT_EQ(runtime.accessibilityStatus.get().kind, ServiceStatus::Case::unavailable);
  EXPECT_TRUE(runtime.isBusy.get());
  EXPECT_TRUE(runtime.canRetryModelLoad.get());

  struct LoginCase {
    int raw;
    std::string summary;
  };
  // Raw statuses become summaries; 9, outside the named values, falls to the unknown-status text.
  for (const LoginCase& c : {LoginCase{LoginItemServiceStatus::notFound, "Off"},
                             LoginCase{LoginItemServiceStatus::enabled, "Enabled"},
                             LoginCase{LoginItemServiceStatus::foreignEntry,
                                       "Unavailable: Another autostart entry named "
                                       "quorvane.desktop exists; Quorvane leaves it alone"},
                             LoginCase{LoginItemServiceStatus::programMissing,
                                       "Unavailable: The Quorvane program file cannot be found"},
                             LoginCase{9, "Unavailable: Unknown login item status"}}) {
    loginStatus = c.raw;
    bridge->refresh();
    EXPECT_EQ(runtime.launchAtLogin.get().summary(), c.summary);
  }
}

TEST_F(SettingsBridgeTest, LoginItemChangesAreRefusedWhileBusyAndShowTheirFailure) {
  canMutate = false;
  // While the core refuses changes, the register callback is not reached and loginStatus stays as
  // it was.
  bridge->setLaunchAtLogin(true);
  EXPECT_EQ(loginStatus, LoginItemServiceStatus::notRegistered);
  canMutate = true;
  bridge->setLaunchAtLogin(true);
  EXPECT_EQ(bridge->runtime().launchAtLogin.get().summary(), "Enabled");
  // Turning it off runs the throwing unregister: its message lands in launchAtLoginError and the
  // summary still reads Enabled.
  bridge->setLaunchAtLogin(false);
  EXPECT_EQ(bridge->runtime().launchAtLoginError.get(), "The entry could not be removed.");
  EXPECT_EQ(bridge->runtime().launchAtLogin.get().summary(), "Enabled");
}

TEST_F(SettingsBridgeTest, RecordingsAreRevealedOnlyFromARealFolder) {
  // With no recordings folder yet, the bridge explains this instead of opening anything.
  bridge->revealRecordings();
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(),
            ServiceStatus::ready("The recordings folder is created after the first dictation"));

  std::filesystem::create_directories(folder / "elsewhere");
  // A symlink standing as the folder is an error, and a plain file in its place is not revealed
  // either. Neither reaches revealFolder.
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "recordings");
  bridge->revealRecordings();
  EXPECT_EQ(bridge->runtime().cleanupStatus.get().kind, ServiceStatus::Case::error);
  std::filesystem::remove(folder / "recordings");
  test::writeFile(folder / "recordings", "not a folder");
  bridge->revealRecordings();
  EXPECT_TRUE(revealed.empty());

  std::filesystem::remove(folder / "recordings");
  std::filesystem::create_directory(folder / "recordings");
  // Only a real directory is handed to the desktop, and only once.
  bridge->revealRecordings();
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{folder / "recordings"});
}

TEST_F(SettingsBridgeTest, ARecordingsFolderThatCannotBeWrittenIsFoundBeforeADictation) {
  // Each probe reruns the check, so every expectation reflects the folder and folderWritable as
  // they are at that moment.
  const auto problem = [&] {
    bridge->checkRecordingsFolder();
    return bridge->runtime().recordingsFolderProblem.get();
  };
  const std::string expected = "Recordings cannot be saved in " + (folder / "recordings").string();
  EXPECT_EQ(problem(), std::nullopt) << "missing, but the recorder can make it";
  folderWritable = false;
  EXPECT_EQ(problem(), expected) << "nor can it be made";
  folderWritable = true;
  // A file in the folder's place is a problem even when writing is allowed.
  test::writeFile(folder / "recordings", "a file in its place");
  EXPECT_EQ(problem(), expected);
  std::filesystem::remove(folder / "recordings");
  std::filesystem::create_directory(folder / "recordings");
  EXPECT_EQ(problem(), std::nullopt);
  // An existing folder that cannot be written is caught as well.
  folderWritable = false;
  EXPECT_EQ(problem(), expected);
}

TEST_F(SettingsBridgeTest, ADesktopWithoutTheProgramSaysSoInsteadOfDoingNothing) {
  desktopHasPrograms = false;
  std::filesystem::create_directory(folder / "recordings");
  // The missing file manager shows in cleanupStatus as an error, because revealFolder calls its
  // unavailable callback.
  bridge->revealRecordings();
  EXPECT_EQ(bridge->runtime().cleanupStatus.get(),
            ServiceStatus::error("No file manager is available."));
  bridge->refresh();
  const auto microphone = bridge->runtime().microphoneStatus.get();
  const auto accessibility = bridge->runtime().accessibilityStatus.get();
  // Each pane's failure goes to its own field. The login-items pane reuses launchAtLoginError with
  // the file-manager message.
  bridge->openPrivacy(Pane::microphone);
  EXPECT_EQ(bridge->runtime().soundSettingsProblem.get(), "No sound settings program was found.");
  bridge->openPrivacy(Pane::accessibility);
  EXPECT_EQ(bridge->runtime().accessibilitySettingsProblem.get(),
            "No accessibility settings program was found.");
  bridge->openPrivacy(Pane::loginItems);
  EXPECT_EQ(bridge->runtime().launchAtLoginError.get(), "No file manager is available.");
  // The permission rows still tell of the permissions, and a refresh keeps the reasons.
  EXPECT_EQ(bridge->runtime().microphoneStatus.get(), microphone);
  EXPECT_EQ(bridge->runtime().accessibilityStatus.get(), accessibility);
  // A refresh re-reads permissions but leaves both settings-program reasons in place.
  bridge->refresh();
  EXPECT_TRUE(bridge->runtime().soundSettingsProblem.get());
  EXPECT_TRUE(bridge->runtime().accessibilitySettingsProblem.get());

  // A later press that opens the program takes its reason away, and only its own.
  desktopHasPrograms = true;
  bridge->openPrivacy(Pane::accessibility);
  EXPECT_EQ(bridge->runtime().accessibilitySettingsProblem.get(), std::nullopt);
  EXPECT_TRUE(bridge->runtime().soundSettingsProblem.get());
  bridge->openPrivacy(Pane::microphone);
  EXPECT_EQ(bridge->runtime().soundSettingsProblem.get(), std::nullopt);
}

TEST_F(SettingsBridgeTest, LevelsReachTheRuntimeAndTheCore) {
  std::vector<float> levels;
  bridge->onInputLevel = [&levels](float level) { levels.push_back(level); };
  // Calling the recorder's level callback directly reaches the runtime and the bridge hook at
  // once, without running the executor.
  recorder->onLevel(0.5f);
  EXPECT_EQ(bridge->runtime().inputLevel.get(), 0.5);
  EXPECT_EQ(levels, std::vector<float>{0.5f});
}

TEST_F(SettingsBridgeTest, WindowActionsReachTheBridgeAndDoNothingOnceItIsGone) {
  auto actions = bridge->windowActions();
  // The actions work while the bridge lives: the accessibility pane opens once and one retry is
  // counted.
  actions.openAccessibilitySettings();
  actions.retryModelLoad();
  bridge->startPreview();
  // Entering the Audio section keeps the preview running; leaving it for Privacy stops it.
  actions.sectionChanged(SettingsWindowSection::audio);
  EXPECT_TRUE(recorder->isPreviewing()) << "the Audio section keeps the test running";
  actions.sectionChanged(SettingsWindowSection::privacy);
  EXPECT_FALSE(recorder->isPreviewing());
  EXPECT_EQ(panes, std::vector<Pane>{Pane::accessibility});
  EXPECT_EQ(retries, 1);

  // Once the bridge is destroyed, the actions still held do nothing: retries stays at 1 and close
  // has no visible effect.
  bridge.reset();
  actions.retryModelLoad();
  actions.close();
  EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace quorvane
