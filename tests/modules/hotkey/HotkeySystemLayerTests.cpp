/*
 * Tests HotkeySystemLayer, which turns key combinations into hot-key registrations on an event
 * target and routes the target's events back to callbacks. It runs against a fake target that
 * records hot keys, handlers and monitors and lets tests deliver events. Each combo registration
 * installs its own event handler and a hot key whose identifier sits under the fixed signature.
 * The returned handle keeps the registration alive, so the fixture holds every handle. The last
 * tests run HotkeyRegistry on top of the layer to check the two together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "modules/hotkey/HotkeyKeyTable.h"
#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/hotkey/HotkeySystemLayer.h"
#include "modules/hotkey/testing/FakeHotkeyEventTarget.h"
#include "modules/hotkey/testing/FakePermissionProvider.h"
#include "platform/foundation/Logger.h"

using quorvane::FakeHotkeyEventTarget;
using quorvane::FakePermissionProvider;
using quorvane::HotkeyEventTarget;
using quorvane::HotkeyKeyTable;
using quorvane::HotkeyRegistrationError;
using quorvane::HotkeyRegistry;
using quorvane::HotkeyStatus;
using quorvane::HotkeySystemLayer;
using quorvane::KeyboardKey;
using quorvane::KeyCombo;
using quorvane::ModifierFlags;
using Event = quorvane::HotkeyEventTarget::Event;
using HotKeyID = quorvane::HotkeyEventTarget::HotKeyID;

namespace {

constexpr std::uint32_t qvrn = 0x5176726E;  // 'Qvrn'
// The status a handler returns for an event it does not claim, so that the target offers the event
// to the next handler.
constexpr std::int32_t notHandled = HotkeyStatus::eventNotHandledErr;

KeyCombo space(ModifierFlags modifiers) {
  return KeyCombo{KeyboardKey::space, modifiers};
}

// A hot-key pressed event for identifier id; a different signature marks it as another
// application's event.
Event pressed(std::uint32_t id, std::uint32_t signature = qvrn) {
  return Event{HotkeyEventTarget::kEventHotKeyPressed, HotKeyID{signature, id}};
}
Event released(std::uint32_t id) {
  return Event{HotkeyEventTarget::kEventHotKeyReleased, HotKeyID{qvrn, id}};
}

struct HotkeySystemLayerTest : ::testing::Test {
  std::shared_ptr<FakeHotkeyEventTarget> target = std::make_shared<FakeHotkeyEventTarget>();
  std::shared_ptr<HotkeySystemLayer> layer = std::make_shared<HotkeySystemLayer>(target);
  std::vector<std::string> calls;
  // The registrations stand while their handles are held.
  std::vector<std::shared_ptr<HotkeySystemLayer::RegistrationHandle>> held;

  // Keeps a handle alive until the fixture ends; a handle dropped at once would undo its
  // registration, as DroppingTheHandleInvalidatesTheRegistration shows.
  void hold(std::shared_ptr<HotkeySystemLayer::RegistrationHandle> handle) {
    held.push_back(std::move(handle));
  }

  HotkeySystemLayer::Callback record(std::string name) {
    return [this, name] { calls.push_back(name); };
  }
};

struct KeyTableCase {
  std::string name;
  ModifierFlags modifiers;
  std::uint32_t mask;
};

void PrintTo(const KeyTableCase& value, std::ostream* out) {
  *out << value.name;
}

class KeyTable : public HotkeySystemLayerTest,
                 public ::testing::WithParamInterface<KeyTableCase> {};

// The first registration gets identifier 1 under the fixed signature, and the target sees key code
// 49 for space.
TEST_P(KeyTable, GrabsSpaceWithTheModifierMask) {
  hold(layer->registerCombo(space(GetParam().modifiers), {}, {}));
  ASSERT_EQ(target->hotKeys().size(), 1u);
  EXPECT_EQ(target->hotKeys()[0].keyCode, 49u);
  EXPECT_EQ(target->hotKeys()[0].modifierMask, GetParam().mask);
  EXPECT_EQ(target->hotKeys()[0].id, (HotKeyID{qvrn, 1}));
}

// The masks add up. Shift alone gives 512 and Option 2048, so with Control+Option at 6144 Control
// stands at 4096, and Control+Shift is 4096+512=4608. In OtherBitsIgnored, only Shift's 512
// survives.
INSTANTIATE_TEST_SUITE_P(
    Shortcuts, KeyTable,
    ::testing::Values(
        KeyTableCase{"OptionSpace", ModifierFlags::option(), 2048},
        KeyTableCase{"ControlShiftSpace", ModifierFlags::control() | ModifierFlags::shift(), 4608},
        KeyTableCase{"ControlOptionSpace", ModifierFlags::control() | ModifierFlags::option(),
                     6144},
        KeyTableCase{"CommandSpace", ModifierFlags::command(), 256},
        // The function bit and bits outside the four modifiers add nothing.
        KeyTableCase{"FunctionIgnored", ModifierFlags::option() | ModifierFlags::function(), 2048},
        KeyTableCase{"OtherBitsIgnored", ModifierFlags::shift() | ModifierFlags(0x10000 | 0x1),
                     512}),
    [](const auto& info) { return info.param.name; });

// Identifiers are counted per attempt: the failed second attempt used 2, so the next success gets
// 3.
TEST_F(HotkeySystemLayerTest, FailedAttemptsUseUpIdentifiers) {
  hold(layer->registerCombo(space(ModifierFlags::option()), {}, {}));
  // The target now refuses the hot key with the "exists" status, which comes back as
  // keyCombinationUnavailable carrying that status.
  target->registerStatus = HotkeyStatus::eventHotKeyExistsErr;
  try {
    hold(layer->registerCombo(space(ModifierFlags::option()), {}, {}));
    FAIL() << "registration succeeded";
  } catch (const HotkeyRegistrationError& error) {
    EXPECT_EQ(error, HotkeyRegistrationError::keyCombinationUnavailable(-9878));
  }
  // The failed attempt's handler is removed again; the first registration's stays.
  EXPECT_EQ(target->handlers().size(), 1u);
  EXPECT_EQ(target->removedHandlers(), 1);

  target->registerStatus = HotkeyStatus::noErr;
  hold(layer->registerCombo(space(ModifierFlags::option()), {}, {}));
  EXPECT_EQ(target->requestedIDs(), (std::vector<HotKeyID>{{qvrn, 1}, {qvrn, 2}, {qvrn, 3}}));
}

struct InstallFailureCase {
  std::string name;
  std::int32_t status;
  bool givesRef;
  HotkeyRegistrationError expected;
};

void PrintTo(const InstallFailureCase& value, std::ostream* out) {
  *out << value.name;
}

class InstallFailure : public HotkeySystemLayerTest,
                       public ::testing::WithParamInterface<InstallFailureCase> {};

// If installing the handler fails, no hot key is requested and no handler stays installed.
TEST_P(InstallFailure, LeavesNothingInstalled) {
  target->installAnswer.status = GetParam().status;
  target->installGivesNoRef = !GetParam().givesRef;
  try {
    hold(layer->registerCombo(space(ModifierFlags::option()), {}, {}));
    FAIL() << "registration succeeded";
  } catch (const HotkeyRegistrationError& error) {
    EXPECT_EQ(error, GetParam().expected);
  }
  EXPECT_TRUE(target->handlers().empty());
  EXPECT_TRUE(target->requestedIDs().empty());
}

// The handler needs both a zero status and a reference. ErrorStatusWithReference fails despite the
// reference, and NoReference fails despite status 0; each gives eventHandlerUnavailable with the
// status given.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(InstallFailureCase{"ErrorStatus", -108, false,
                                         HotkeyRegistrationError::eventHandlerUnavailable(-108)},
                      InstallFailureCase{"ErrorStatusWithReference", -50, true,
                                         HotkeyRegistrationError::eventHandlerUnavailable(-50)},
                      InstallFailureCase{"NoReference", 0, false,
                                         HotkeyRegistrationError::eventHandlerUnavailable(0)}),
    [](const auto& info) { return info.param.name; });

// A hot-key registration that reports success but gives no reference fails with status 0, and its
// handler is removed again.
TEST_F(HotkeySystemLayerTest, HotKeyWithoutReferenceIsUnavailableWithStatusZero) {
  target->registerGivesNoRef = true;
  try {
    hold(layer->registerCombo(space(ModifierFlags::option()), {}, {}));
    FAIL() << "registration succeeded";
  } catch (const HotkeyRegistrationError& error) {
    EXPECT_EQ(error, HotkeyRegistrationError::keyCombinationUnavailable(0));
  }
  EXPECT_TRUE(target->handlers().empty());
}

// deliver lists each asked handler's status in the order asked. Event 2 is declined by the first
// handler and claimed (0) by the second. Event 1 is claimed by the first, so the second is never
// asked.
TEST_F(HotkeySystemLayerTest, EachHandlerClaimsOnlyItsOwnEvents) {
  hold(layer->registerCombo(space(ModifierFlags::option()), record("first down"),
                            record("first up")));
  hold(layer->registerCombo(space(ModifierFlags::control() | ModifierFlags::option()),
                            record("second down"), record("second up")));

  EXPECT_EQ(target->deliver(pressed(2)), (std::vector<std::int32_t>{notHandled, 0}));
  EXPECT_EQ(target->deliver(released(2)), (std::vector<std::int32_t>{notHandled, 0}));
  EXPECT_EQ(target->deliver(pressed(1)), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(calls, (std::vector<std::string>{"second down", "second up", "first down"}));
}

struct ForeignEventCase {
  std::string name;
  Event event;
  std::vector<std::int32_t> answers;
};

void PrintTo(const ForeignEventCase& value, std::ostream* out) {
  *out << value.name;
}

class ForeignEvent : public HotkeySystemLayerTest,
                     public ::testing::WithParamInterface<ForeignEventCase> {};

// Neither handler may claim an event with another signature, an unknown identifier or another
// event kind.
TEST_P(ForeignEvent, CallsNothing) {
  hold(layer->registerCombo(space(ModifierFlags::option()), record("first"), record("first")));
  hold(layer->registerCombo(space(ModifierFlags::shift()), record("second"), record("second")));
  EXPECT_EQ(target->deliver(GetParam().event), GetParam().answers);
  EXPECT_TRUE(calls.empty());
}

// For an unreadable identifier, each handler returns the read's status instead of notHandled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignEvent,
    ::testing::Values(
        ForeignEventCase{"OtherSignature", pressed(1, 0x4F746872), {notHandled, notHandled}},
        ForeignEventCase{"UnknownIdentifier", pressed(7), {notHandled, notHandled}},
        ForeignEventCase{"OtherKind", Event{9, HotKeyID{qvrn, 1}}, {notHandled, notHandled}},
        // The read's status goes back to the system, which offers the event on.
        ForeignEventCase{"UnreadableIdentifier",
                         Event{HotkeyEventTarget::kEventHotKeyPressed,
                               std::unexpected(HotkeyStatus::eventParameterNotFoundErr)},
                         {-9870, -9870}}),
    [](const auto& info) { return info.param.name; });

// Unregistering a handle a second time, unregistering a handle the layer never issued, and
// unregistering nullptr all do nothing, so the hot key and the handler are removed exactly once.
TEST_F(HotkeySystemLayerTest, UnregisteredComboIsInvalidatedOnceAndAnswersNotHandled) {
  const auto handle = layer->registerCombo(space(ModifierFlags::option()), record("down"), {});
  // A copy of the installed handler, kept so it can be called after the layer has removed it.
  const auto handler = target->handlers().at(0).handler;

  layer->unregisterCombo(handle);
  layer->unregisterCombo(handle);
  layer->unregisterCombo(std::make_shared<HotkeySystemLayer::RegistrationHandle>());
  layer->unregisterCombo(nullptr);

  EXPECT_EQ(target->unregisteredHotKeys(), 1);
  EXPECT_EQ(target->removedHandlers(), 1);
  EXPECT_TRUE(target->hotKeys().empty());
  // A handler that the system still calls after invalidation claims nothing.
  EXPECT_EQ(handler(pressed(1)), notHandled);
  EXPECT_TRUE(calls.empty());
}

// Releasing the last reference to the handle undoes the registration as unregisterCombo would, and
// the saved handler then claims nothing.
TEST_F(HotkeySystemLayerTest, DroppingTheHandleInvalidatesTheRegistration) {
  auto handle = layer->registerCombo(space(ModifierFlags::option()), record("down"), {});
  const auto handler = target->handlers().at(0).handler;
  handle.reset();
  EXPECT_TRUE(target->handlers().empty());
  EXPECT_TRUE(target->hotKeys().empty());
  EXPECT_EQ(handler(pressed(1)), notHandled);
  EXPECT_TRUE(calls.empty());
}

// Each monitor hears only its own scope. Removal is per monitor, and a second removal of the same
// one is ignored. When the target cannot install monitors, every add returns nullptr instead of
// throwing.
TEST_F(HotkeySystemLayerTest, MonitorsAreAddedPerScopeAndRemovedOnce) {
  std::vector<ModifierFlags> seen;
  const auto global = layer->addGlobalMonitor([&](ModifierFlags f) { seen.push_back(f); });
  const auto local = layer->addLocalMonitor([&](ModifierFlags f) { seen.push_back(f); });
  ASSERT_TRUE(global);
  ASSERT_TRUE(local);
  target->sendFlags(HotkeyEventTarget::MonitorScope::global, ModifierFlags::function());
  target->sendFlags(HotkeyEventTarget::MonitorScope::local, ModifierFlags::shift());
  EXPECT_EQ(seen, (std::vector<ModifierFlags>{ModifierFlags::function(), ModifierFlags::shift()}));

  layer->removeMonitor(global);
  layer->removeMonitor(global);
  EXPECT_EQ(target->monitors().size(), 1u);
  layer->removeMonitor(local);
  EXPECT_TRUE(target->monitors().empty());

  target->monitorsAvailable = false;
  EXPECT_EQ(layer->addGlobalMonitor([](ModifierFlags) {}), nullptr);
  EXPECT_EQ(layer->addLocalMonitor([](ModifierFlags) {}), nullptr);
  EXPECT_EQ(layer->addKeyDownMonitor([](ModifierFlags) {}), nullptr);
}

// Key-down monitors are separate from flags monitors: removing one leaves the flags monitor in
// place, and later key presses no longer reach it.
TEST_F(HotkeySystemLayerTest, KeyDownMonitorsHearKeyPressesAndAreRemovedOnce) {
  std::vector<ModifierFlags> seen;
  const auto monitor = layer->addKeyDownMonitor([&](ModifierFlags f) { seen.push_back(f); });
  const auto flags = layer->addGlobalMonitor([](ModifierFlags) {});
  ASSERT_TRUE(monitor);
  target->sendKeyDown(ModifierFlags::shift());
  target->sendKeyDown({});
  EXPECT_EQ(seen, (std::vector<ModifierFlags>{ModifierFlags::shift(), ModifierFlags()}));

  layer->removeMonitor(monitor);
  layer->removeMonitor(monitor);
  EXPECT_EQ(target->keyDownMonitorCount(), 0u);
  EXPECT_EQ(target->monitors().size(), 1u) << "the flags monitor stays";
  target->sendKeyDown({});
  EXPECT_EQ(seen.size(), 2u);
}

// The registry and the system layer together, over the fake event target.
struct RegistryOverSystemLayer : HotkeySystemLayerTest {
  // The layer itself is the registry's OS side here, with a default permission provider.
  std::shared_ptr<HotkeyRegistry> registry =
      HotkeyRegistry::create(std::make_unique<FakePermissionProvider>(), layer);
};

// The registry's combos get layer identifiers 1 and 2 in order. Once first is unregistered its
// handler is gone, so event 1 is answered once, by the remaining handler, with notHandled.
TEST_F(RegistryOverSystemLayer, PressAndReleaseReachOnlyTheirRegistration) {
  const auto first = registry->registerCombo(space(ModifierFlags::option()), record("first down"),
                                             record("first up"));
  registry->registerCombo(space(ModifierFlags::control() | ModifierFlags::option()),
                          record("second down"), record("second up"));
  target->deliver(pressed(2));
  target->deliver(released(2));
  registry->unregister(first);
  EXPECT_EQ(target->deliver(pressed(1)), (std::vector<std::int32_t>{notHandled}));
  EXPECT_EQ(calls, (std::vector<std::string>{"second down", "second up"}));
}

// The up callback unregisters its own combo while the layer is still delivering the release.
// Afterwards no handler is left, so a press gets no answers at all.
TEST_F(RegistryOverSystemLayer, ReleaseThatUnregistersFromItsCallbackIsSafe) {
  std::optional<HotkeyRegistry::RegistrationToken> token;
  token = registry->registerCombo(space(ModifierFlags::option()), record("down"), [&] {
    calls.push_back("up");
    registry->unregister(*token);
  });
  target->deliver(pressed(1));
  target->deliver(released(1));
  EXPECT_TRUE(target->deliver(pressed(1)).empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
}

// The layer's "exists" status travels through the registry into the logged text, and no handler is
// left behind.
TEST_F(RegistryOverSystemLayer, TakenCombinationFailsSayingAnotherApplicationUsesIt) {
  target->registerStatus = HotkeyStatus::eventHotKeyExistsErr;
  platform::ScopedLogCapture log;
  EXPECT_THROW(registry->registerCombo(space(ModifierFlags::option()), {}, {}),
               HotkeyRegistrationError);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[hotkey] registration failed: Shortcut unavailable: another application already "
                "uses this key combination. Choose another shortcut, or free it in that "
                "application or in your desktop's keyboard shortcut settings."}));
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
  EXPECT_TRUE(target->handlers().empty());
}

// The Fn edge rule holds over the real layer: the local report of an Fn bit already set is no
// change. Destroying the registry removes its monitors from the target.
TEST_F(RegistryOverSystemLayer, FnTriggerFollowsTheTargetsFlagsMonitors) {
  registry->registerModifierTrigger(quorvane::ModifierTrigger::fn, record("down"), record("up"));
  target->sendFlags(HotkeyEventTarget::MonitorScope::global, ModifierFlags::function());
  target->sendFlags(HotkeyEventTarget::MonitorScope::local, ModifierFlags::function());
  target->sendFlags(HotkeyEventTarget::MonitorScope::global, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
  registry.reset();
  EXPECT_TRUE(target->monitors().empty());
}

}  // namespace
