/*
 * Tests InputSelectionCoordinator::apply, which takes a preferred input device UID, a microphone
 * permission, a SettingsStore and a select callback. It tries the preferred device, and the UID
 * "system-default" asks for no device at all. When the preferred device is unavailable it tries
 * the system default. Failures are rethrown as RecorderError and kept in selectionError. A
 * successful fallback can rewrite the stored UID. A table of cases covers most paths, and two
 * further tests cover missing permission and a preference changed during the call.
 */
#include "app/dictation/InputSelectionCoordinator.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/recorder/RecorderError.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/KeyValueDefaults.h"

namespace quorvane {
namespace {

using Outcome = InputSelectionCoordinator::Outcome;
using Permission = MicrophonePermissionStatus;

// A device selector that fails as told, per request ("default" stands for none).
struct Selector {
  std::vector<std::string> requests;
  std::optional<RecorderError> failPreferred;
  std::optional<RecorderError> failDefault;

  // Logs each request before throwing, so the request list shows how far apply got even when it
  // fails.
  InputSelectionCoordinator::Select callback() {
    return [this](const std::optional<std::string>& uid) {
      requests.push_back(uid.value_or("default"));
      if (!uid && failDefault) throw *failDefault;
      if (uid && failPreferred) throw *failPreferred;
    };
  }
};

struct Case {
  const char* name;
  std::string preferred;
  std::optional<RecorderError> failPreferred;
  std::optional<RecorderError> failDefault;
  std::vector<std::string> requests;
  // Exactly one of outcome and error is set in each case.
  std::optional<Outcome> outcome;  // absent: the call throws
  std::optional<RecorderError> error;
  std::string storedAfter;
};

class InputSelectionTest : public ::testing::TestWithParam<Case> {};

TEST_P(InputSelectionTest, SelectsFallsBackAndRemembers) {
  const Case& c = GetParam();
  SettingsStore store(std::make_shared<platform::InMemoryDefaults>());
  // The store starts with the same UID, so storedAfter shows whether apply rewrote it.
  store.setInputDeviceUID(c.preferred);
  InputSelectionCoordinator coordinator;
  Selector selector{{}, c.failPreferred, c.failDefault};
  std::optional<Outcome> outcome;
  std::optional<RecorderError> error;
  try {
    outcome = coordinator.apply(c.preferred, Permission::granted, store, selector.callback());
  } catch (const RecorderError& thrown) {
    error = thrown;
  }
  EXPECT_EQ(selector.requests, c.requests);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(error, c.error);
  // selectionError is set exactly when the call threw.
  EXPECT_EQ(static_cast<bool>(coordinator.selectionError()), c.error.has_value());
  EXPECT_EQ(store.inputDeviceUID(), c.storedAfter);
}

const auto unavailable = RecorderError::inputDeviceUnavailable("usb-mic");

// Cases: "system-default" requests no device. Unplugged falls back and stores "system-default".
// FallbackFails throws the default's error and keeps "usb-mic". A busy device throws at once with
// no fallback. The sentinel matches only in exact case, so "System-Default" is requested as a
// device.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputSelectionTest,
    ::testing::Values(
        Case{"Default",
             "system-default",
             {},
             {},
             {"default"},
             Outcome::selectedPreferred,
             {},
             "system-default"},
        Case{"DefaultUnavailable",
             "system-default",
             {},
             unavailable,
             {"default"},
             {},
             unavailable,
             "system-default"},
        Case{
            "Preferred", "usb-mic", {}, {}, {"usb-mic"}, Outcome::selectedPreferred, {}, "usb-mic"},
        Case{"Unplugged",
             "usb-mic",
             unavailable,
             {},
             {"usb-mic", "default"},
             Outcome::fellBackToSystemDefault,
             {},
             "system-default"},
        Case{"FallbackFails",
             "usb-mic",
             unavailable,
             RecorderError::engineUnavailable(),
             {"usb-mic", "default"},
             {},
             RecorderError::engineUnavailable(),
             "usb-mic"},
        Case{"Busy",
             "usb-mic",
             RecorderError::captureBusy(),
             {},
             {"usb-mic"},
             {},
             RecorderError::captureBusy(),
             "usb-mic"},
        Case{"SentinelIsCaseSensitive",
             "System-Default",
             {},
             {},
             {"System-Default"},
             Outcome::selectedPreferred,
             {},
             "System-Default"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call fails busy and sets selectionError.
TEST(InputSelectionCoordinatorTest, WithoutPermissionNothingIsSelectedAndAnEarlierErrorStays) {
  SettingsStore store(std::make_shared<platform::InMemoryDefaults>());
  InputSelectionCoordinator coordinator;
  Selector selector{{}, RecorderError::captureBusy(), {}};
  EXPECT_THROW(coordinator.apply("usb-mic", Permission::granted, store, selector.callback()),
               RecorderError);
  // Denied and undetermined both return nullopt without calling the selector, and the earlier
  // error remains set.
  for (Permission permission : {Permission::denied, Permission::undetermined}) {
    EXPECT_EQ(coordinator.apply("usb-mic", permission, store, selector.callback()), std::nullopt);
  }
  EXPECT_EQ(selector.requests.size(), 1u);
  EXPECT_TRUE(coordinator.selectionError());

  selector.failPreferred.reset();
  // A later granted success clears the kept error.
  EXPECT_EQ(coordinator.apply("usb-mic", Permission::granted, store, selector.callback()),
            Outcome::selectedPreferred);
  EXPECT_FALSE(coordinator.selectionError());
}

// The stored UID differs from the UID passed in, so the fallback still succeeds but leaves
// "other-mic" stored.
TEST(InputSelectionCoordinatorTest, AFallbackKeepsAPreferenceChangedMeanwhile) {
  SettingsStore store(std::make_shared<platform::InMemoryDefaults>());
  store.setInputDeviceUID("other-mic");
  InputSelectionCoordinator coordinator;
  Selector selector{{}, unavailable, {}};
  EXPECT_EQ(coordinator.apply("usb-mic", Permission::granted, store, selector.callback()),
            Outcome::fellBackToSystemDefault);
  EXPECT_EQ(store.inputDeviceUID(), "other-mic");
}

}  // namespace
}  // namespace quorvane
