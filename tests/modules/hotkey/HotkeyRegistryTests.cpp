/*
 * Drives HotkeyRegistry over a fake operating-system layer and a fake permission provider to fix
 * its contract. The fixture builds a fresh registry per test, and each recorded callback appends
 * its name to calls, so tests check the exact order of delivered events. The cases cover routing
 * of combo presses and releases, token uniqueness, and edge detection of the Fn trigger across the
 * global and local flag monitors. They also cover chord detection through a key-down monitor,
 * cleanup on unregister, failure or destruction, callbacks that change registrations while
 * running, and permission reads and requests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/hotkey/testing/FakeHotkeyOperatingSystem.h"
#include "modules/hotkey/testing/FakePermissionProvider.h"
#include "platform/foundation/Logger.h"

using quorvane::FakeHotkeyOperatingSystem;
using quorvane::FakePermissionProvider;
using quorvane::HotkeyRegistry;
using quorvane::InputMonitoringStatus;
using quorvane::KeyboardKey;
using quorvane::KeyCombo;
using quorvane::ModifierFlags;
using quorvane::ModifierTrigger;
using RegistrationError = quorvane::HotkeyRegistry::RegistrationError;

namespace {

const KeyCombo optionSpace{KeyboardKey::space, ModifierFlags::option()};
const ModifierFlags fn = ModifierFlags::function();
const ModifierFlags shift = ModifierFlags::shift();

// Each test gets its own fake OS and permission state. The registry is created over them, and the
// shared pointers let tests keep driving and inspecting the fakes after handing them over.
struct HotkeyRegistryTest : ::testing::Test {
  std::shared_ptr<FakeHotkeyOperatingSystem> os = std::make_shared<FakeHotkeyOperatingSystem>();
  std::shared_ptr<FakePermissionProvider::State> permission =
      std::make_shared<FakePermissionProvider::State>();
  std::shared_ptr<HotkeyRegistry> registry =
      HotkeyRegistry::create(std::make_unique<FakePermissionProvider>(permission), os);
  std::vector<std::string> calls;

  // The returned callback captures this, so it must not run after the fixture is gone.
  HotkeyRegistry::Callback record(std::string name) {
    return [this, name] { calls.push_back(name); };
  }
  // Down and up record "<name> down" and "<name> up", so several triggers in one test stay
  // distinguishable in calls.
  HotkeyRegistry::RegistrationToken registerFn(const std::string& name = "fn") {
    return registry->registerModifierTrigger(ModifierTrigger::fn, record(name + " down"),
                                             record(name + " up"));
  }
};

TEST_F(HotkeyRegistryTest, ComboPressAndReleaseReachTheCallbacksOnceEach) {
  registry->registerCombo(optionSpace, record("down"), record("up"));

  // The registry passes the combination to the OS layer unchanged.
  ASSERT_EQ(os->combos().size(), 1u);
  EXPECT_EQ(os->combos()[0].combo, optionSpace);
  os->press(0);
  os->release(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
  // A release does not end the registration; it stays active until it is unregistered.
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);
}

TEST_F(HotkeyRegistryTest, RegistrationsTakeDistinctHashableTokens) {
  std::unordered_set<HotkeyRegistry::RegistrationToken> tokens;
  tokens.insert(registry->registerCombo(optionSpace, {}, {}));
  tokens.insert(registry->registerCombo(optionSpace, {}, {}));
  tokens.insert(registerFn());
  // Two registrations of the same combo still get two different tokens, and every token works as
  // an unordered_set key.
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(registry->activeRegistrationCount(), 3u);
  // The registry does not compare combinations: the same one is asked for again.
  EXPECT_EQ(os->registerComboCalls(), 2u);
}

// One flags event: with global set it goes through sendGlobalFlags, otherwise through
// sendLocalFlags.
struct FlagsStep {
  bool global;
  ModifierFlags flags;
};

struct FnCase {
  std::string name;
  std::vector<FlagsStep> steps;
  std::vector<std::string> expected;
};

// Prints the case by its name in gtest output instead of dumping its bytes.
void PrintTo(const FnCase& value, std::ostream* out) {
  *out << value.name;
}

class FnEdgeRule : public HotkeyRegistryTest, public ::testing::WithParamInterface<FnCase> {};

// Only transitions of the Fn bit count: down when it goes from clear to set, up when it goes back,
// whichever monitor reports it.
TEST_P(FnEdgeRule, ReportsOnlyChangesOfTheTriggerBit) {
  registerFn();
  for (const auto& step : GetParam().steps) {
    if (step.global) {
      os->sendGlobalFlags(step.flags);
    } else {
      os->sendLocalFlags(step.flags);
    }
  }
  EXPECT_EQ(calls, GetParam().expected);
}

// In SameChangeReachingBothMonitors, the local fn after the global fn is no change, so there is
// one down, and likewise one up. In ShiftPressedAndReleasedWhileHeld, fn to fn|shift to fn leaves
// the bit set, so nothing is reported. In HeldAtRegistrationThenAnotherModifier, fn|shift is the
// first time the bit is seen set, so it counts as down.
INSTANTIATE_TEST_SUITE_P(
    Cases, FnEdgeRule,
    ::testing::Values(
        FnCase{"PressedForAnotherApplication", {{true, fn}, {true, {}}}, {"fn down", "fn up"}},
        FnCase{"PressedForThisApplication", {{false, fn}, {false, {}}}, {"fn down", "fn up"}},
        FnCase{"SameChangeReachingBothMonitors",
               {{true, fn}, {false, fn}, {true, {}}, {false, {}}},
               {"fn down", "fn up"}},
        FnCase{"ShiftPressedAndReleasedWhileHeld",
               {{true, fn}, {true, fn | shift}, {true, fn}, {true, {}}},
               {"fn down", "fn up"}},
        FnCase{
            "OtherModifiersAlone",
            {{true, shift}, {true, ModifierFlags::control() | ModifierFlags::option()}, {true, {}}},
            {}},
        FnCase{"RepeatedFlagState",
               {{true, fn}, {true, fn}, {true, {}}, {true, {}}},
               {"fn down", "fn up"}},
        // Registration does not read the keyboard: a trigger held at registration counts as up.
        FnCase{"HeldAtRegistrationThenReleased", {{true, {}}}, {}},
        FnCase{"HeldAtRegistrationThenAnotherModifier",
               {{true, fn | shift}, {true, {}}},
               {"fn down", "fn up"}}),
    [](const auto& info) { return info.param.name; });

// After both unregisters, events the fake still sends reach no callback. The combo is removed from
// the OS exactly once, and both flags monitors are removed.
TEST_F(HotkeyRegistryTest, EventsArrivingAfterUnregisterAreDropped) {
  const auto combo = registry->registerCombo(optionSpace, record("down"), record("up"));
  const auto trigger = registerFn();
  registry->unregister(combo);
  registry->unregister(trigger);

  os->press(0);
  os->release(0);
  os->sendFlagsTo(0, fn);
  os->sendFlagsTo(1, fn);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(os->unregisterComboCalls(), 1u);
  // An Fn trigger without a chord callback uses two monitors, global and local, hence two
  // removals.
  EXPECT_EQ(os->removeMonitorCalls(), 2u);
  EXPECT_EQ(os->installedMonitorCount(), 0u);
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
}

// Unregistering while Fn is held sends no closing up event, and the later release is not delivered
// either.
TEST_F(HotkeyRegistryTest, UnregisteringAPressedTriggerReportsNoRelease) {
  const auto trigger = registerFn();
  os->sendGlobalFlags(fn);
  registry->unregister(trigger);
  os->sendFlagsTo(0, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"fn down"}));
}

// Repeat unregisters of the same tokens, a token passed to a registry that did not issue it, and a
// default-constructed token are all ignored. The OS sees exactly one removal per real
// registration, the other OS sees none, and the kept combo survives.
TEST_F(HotkeyRegistryTest, UnregisterOfAStaleOrForeignTokenDoesNothing) {
  const auto combo = registry->registerCombo(optionSpace, {}, {});
  const auto trigger = registerFn();
  registry->unregister(combo);
  registry->unregister(trigger);
  registry->unregister(combo);
  registry->unregister(trigger);

  auto otherOs = std::make_shared<FakeHotkeyOperatingSystem>();
  // This second registry uses a default permission provider; it only receives a foreign token.
  auto other = HotkeyRegistry::create(std::make_unique<FakePermissionProvider>(), otherOs);
  const auto kept = registry->registerCombo(optionSpace, {}, {});
  other->unregister(kept);
  registry->unregister(HotkeyRegistry::RegistrationToken{});

  EXPECT_EQ(os->unregisterComboCalls(), 1u);
  EXPECT_EQ(os->removeMonitorCalls(), 2u);
  EXPECT_EQ(otherOs->unregisterComboCalls(), 0u);
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);
}

// Callbacks run during dispatch, yet they may unregister their own registration and add new ones,
// and the registry's count stays right.
TEST_F(HotkeyRegistryTest, CallbacksMayChangeTheRegistrationsTheyRunFrom) {
  std::optional<HotkeyRegistry::RegistrationToken> self;
  std::optional<HotkeyRegistry::RegistrationToken> added;
  self = registry->registerModifierTrigger(
      ModifierTrigger::fn,
      [&] {
        calls.push_back("down");
        // self is already set when this runs, because the callback fires only on a later flags
        // event.
        registry->unregister(*self);
        added = registerFn("second");
      },
      record("up"));

  // Fn goes down: the first trigger records "down", removes itself and adds "second". The pressed
  // state the first trigger saw is not handed to the newcomer.
  os->sendGlobalFlags(fn);
  // The first trigger is gone; the second was registered while Fn was down and counts it as up.
  os->sendGlobalFlags({});
  os->sendGlobalFlags(fn);
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "second down"}));
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);

  // A combo callback that removes a different registration: after the press "second" is gone and
  // only the combo remains, so the count stays 1.
  const auto combo =
      registry->registerCombo(optionSpace, [&] { registry->unregister(*added); }, {});
  os->press(0);
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);
  registry->unregister(combo);
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
}

// Which Fn monitors the fake can install, and how many removals the rollback must make.
struct MonitorFailureCase {
  std::string name;
  bool globalAvailable;
  bool localAvailable;
  std::size_t removedMonitors;
};

void PrintTo(const MonitorFailureCase& value, std::ostream* out) {
  *out << value.name;
}

class MonitorFailure : public HotkeyRegistryTest,
                       public ::testing::WithParamInterface<MonitorFailureCase> {};

// The combo registered first must survive the failed trigger registration untouched.
TEST_P(MonitorFailure, RemovesWhatWasInstalledAndStoresNothing) {
  registry->registerCombo(optionSpace, {}, {});
  os->globalMonitorsAvailable = GetParam().globalAvailable;
  os->localMonitorsAvailable = GetParam().localAvailable;
  // Captures log output for the rest of the test, so the single failure message can be checked.
  platform::ScopedLogCapture log;

  try {
    registerFn();
    FAIL() << "registration succeeded";
  } catch (const RegistrationError& error) {
    EXPECT_EQ(error, RegistrationError::modifierMonitorUnavailable());
    EXPECT_EQ(error.errorDescription(),
              "Fn monitoring could not start. Check Input Monitoring permission and restart "
              "Quorvane.");
  }
  // Monitors that did install are removed again: one when only one of the two installed, none when
  // both failed.
  EXPECT_EQ(os->removeMonitorCalls(), GetParam().removedMonitors);
  EXPECT_EQ(os->installedMonitorCount(), 0u);
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[hotkey] failed to install Fn event monitors"}));
}

// LocalMissing: the global monitor installs and the local one fails, so the global one is removed.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorFailure,
                         ::testing::Values(MonitorFailureCase{"LocalMissing", true, false, 1},
                                           MonitorFailureCase{"GlobalMissing", false, true, 1},
                                           MonitorFailureCase{"BothMissing", false, false, 0}),
                         [](const auto& info) { return info.param.name; });

// Steps of a hold with chords: flags changes, and key presses with the flags of the key pressed.
struct ChordStep {
  // flags sends a flags change; keyDown sends a key press carrying the modifier flags of that
  // press.
  enum Kind { flags, keyDown } kind;
  ModifierFlags value;
};

struct ChordCase {
  std::string name;
  std::vector<ChordStep> steps;
  std::vector<std::string> expected;
};

void PrintTo(const ChordCase& value, std::ostream* out) {
  *out << value.name;
}

class FnChord : public HotkeyRegistryTest, public ::testing::WithParamInterface<ChordCase> {};

// With a chord callback, any key pressed while Fn is held reports "chord" once per hold, between
// down and up.
TEST_P(FnChord, AnotherKeyPressedDuringTheHoldIsOneChord) {
  registry->registerModifierTrigger(ModifierTrigger::fn, record("down"), record("up"),
                                    record("chord"));
  for (const auto& step : GetParam().steps) {
    if (step.kind == ChordStep::flags) {
      os->sendGlobalFlags(step.value);
    } else {
      os->sendKeyDown(step.value);
    }
  }
  EXPECT_EQ(calls, GetParam().expected);
}

// Control with the Fn bit set. ControlC uses it so that the hold starts from a flags change
// carrying more than Fn.
const ModifierFlags rightControl = ModifierFlags::control() | fn;
const ModifierFlags none;

// In ControlC, the first key-down comes before Fn is seen down, so it is no chord. The flags
// change then gives down, the next two key-downs give a single chord, and clearing the flags gives
// up. In ShiftIsAnotherKeyToo, the shift key-down is the chord, and the shift flag changes after
// it leave the Fn bit alone, so no extra down or up follows.
INSTANTIATE_TEST_SUITE_P(Cases, FnChord,
                         ::testing::Values(ChordCase{"ControlC",
                                                     {{ChordStep::keyDown, rightControl},
                                                      {ChordStep::flags, rightControl},
                                                      {ChordStep::keyDown, none},
                                                      {ChordStep::keyDown, none},
                                                      {ChordStep::flags, none}},
                                                     {"down", "chord", "up"}},
                                           ChordCase{"ShiftIsAnotherKeyToo",
                                                     {{ChordStep::flags, fn},
                                                      {ChordStep::keyDown, shift},
                                                      {ChordStep::flags, fn | shift},
                                                      {ChordStep::flags, fn},
                                                      {ChordStep::flags, none}},
                                                     {"down", "chord", "up"}},
                                           ChordCase{"KeysBeforeAndAfterTheHoldAreNoChord",
                                                     {{ChordStep::keyDown, none},
                                                      {ChordStep::flags, fn},
                                                      {ChordStep::keyDown, fn},
                                                      {ChordStep::flags, none},
                                                      {ChordStep::keyDown, none}},
                                                     {"down", "up"}},
                                           ChordCase{
                                               "EachHoldHasItsOwnChord",
                                               {{ChordStep::flags, fn},
                                                {ChordStep::keyDown, none},
                                                {ChordStep::flags, none},
                                                {ChordStep::flags, fn},
                                                {ChordStep::keyDown, none},
                                                {ChordStep::flags, none}},
                                               {"down", "chord", "up", "down", "chord", "up"}}),
                         [](const auto& info) { return info.param.name; });

// Monitor counts: the count goes from 2 to 5, so the chord trigger installs its own two flags
// monitors plus one key-down monitor. All three are removed with it.
TEST_F(HotkeyRegistryTest, ChordsNeedAKeyDownMonitorThatGoesWithTheTrigger) {
  registerFn();
  EXPECT_EQ(os->installedMonitorCount(), 2u) << "no chord callback, no key-down monitor";

  const auto token =
      registry->registerModifierTrigger(ModifierTrigger::fn, {}, {}, record("chord"));
  EXPECT_EQ(os->installedMonitorCount(), 5u);
  registry->unregister(token);
  EXPECT_EQ(os->installedMonitorCount(), 2u);

  // When the key-down monitor cannot be installed, the flags monitors already installed for that
  // trigger are rolled back. The first trigger remains.
  os->keyDownMonitorsAvailable = false;
  platform::ScopedLogCapture log;
  EXPECT_THROW(registry->registerModifierTrigger(ModifierTrigger::fn, {}, {}, record("chord")),
               RegistrationError);
  EXPECT_EQ(os->installedMonitorCount(), 2u) << "the flags monitors are removed again";
  EXPECT_EQ(registry->activeRegistrationCount(), 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[hotkey] failed to install Fn event monitors"}));
}

// The layer's error object reaches the caller unchanged and nothing is stored. Exactly one log
// record is written under the app subsystem, with the error's description appended to the message.
TEST_F(HotkeyRegistryTest, ComboFailurePassesTheLayersErrorOnAndLogsIt) {
  const auto failure = RegistrationError::keyCombinationUnavailable(-9878);
  os->comboFailure = failure;
  platform::ScopedLogCapture log;

  try {
    registry->registerCombo(optionSpace, {}, {});
    FAIL() << "registration succeeded";
  } catch (const RegistrationError& error) {
    EXPECT_EQ(error, failure);
  }
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].subsystem, "com.quorvane.app");
  EXPECT_EQ(log.messages()[0], "[hotkey] registration failed: " + failure.errorDescription());
}

// Dropping the last shared_ptr destroys the registry, which removes its combo and both monitors
// from the OS.
TEST_F(HotkeyRegistryTest, DestructionUnregistersEverything) {
  registry->registerCombo(optionSpace, record("down"), {});
  registerFn();
  registry.reset();

  EXPECT_EQ(os->unregisterComboCalls(), 1u);
  EXPECT_EQ(os->removeMonitorCalls(), 2u);
  EXPECT_EQ(os->registeredComboCount(), 0u);
  EXPECT_EQ(os->installedMonitorCount(), 0u);
  // A late event finds no registry and is dropped.
  os->press(0);
  os->sendFlagsTo(0, fn);
  EXPECT_TRUE(calls.empty());
}

// Each permission query reads the provider again, so two queries make two reads and can give
// different answers. A request's answer arrives only when the fake delivers it, not during the
// call.
TEST_F(HotkeyRegistryTest, PermissionIsReadAfreshAndRequestsAreForwarded) {
  EXPECT_EQ(registry->inputMonitoringPermission(), InputMonitoringStatus::undetermined);
  permission->status = InputMonitoringStatus::denied;
  EXPECT_EQ(registry->inputMonitoringPermission(), InputMonitoringStatus::denied);
  EXPECT_EQ(permission->statusReads, 2);

  std::vector<InputMonitoringStatus> answers;
  registry->requestInputMonitoringPermission(
      [&](InputMonitoringStatus status) { answers.push_back(status); });
  EXPECT_TRUE(answers.empty());
  FakePermissionProvider::answerRequests(*permission, InputMonitoringStatus::granted);
  EXPECT_EQ(answers, (std::vector<InputMonitoringStatus>{InputMonitoringStatus::granted}));
}

}  // namespace
