// Integration tests of the X11 layer against a real X server; they skip without one. Run them
// under a private server (xvfb-run) rather than a desktop session: they synthesise key presses.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "modules/hotkey/HotkeyRegistry.h"
#include "modules/hotkey/HotkeySystemLayer.h"
#include "modules/hotkey/linux/X11HotkeyEventTarget.h"
#include "modules/hotkey/linux/XInputPermissionProvider.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using quorvane::HotkeyRegistrationError;
using quorvane::HotkeyRegistry;
using quorvane::HotkeySystemLayer;
using quorvane::InputMonitoringStatus;
using quorvane::KeyboardKey;
using quorvane::KeyCombo;
using quorvane::ModifierFlags;
using quorvane::ModifierTrigger;
using quorvane::X11HotkeyEventTarget;
using quorvane::XInputPermissionProvider;

namespace {

// A display name that no server answers.
const std::string absentDisplay = ":4093";

// The shortcut most tests register. The grab test further down shows the registry maps Option to
// Mod1, the modifier the Alt key sets, which is why pressShortcut types Alt_L.
const KeyCombo controlOptionSpace{KeyboardKey::space,
                                  ModifierFlags::control() | ModifierFlags::option()};

// Each test registers through a real registry on a real target, then drives the server with peer's
// XTest presses and serves the target's connection until the recorded callbacks arrive. SetUp
// skips the test, leaving target and registry null, unless a display, a peer connection and XTest
// are all present.
struct X11HotkeyTest : ::testing::Test {
  // Posted work runs only when the test drains this executor, as serveUntil does after each batch
  // of X events.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<X11HotkeyEventTarget> target;
  std::shared_ptr<HotkeyRegistry> registry;
  // Another client of the same server: it types (XTest) and competes for grabs.
  Display* peer = nullptr;
  // Names appended by the callbacks from record(), in the order they ran; tests compare the whole
  // sequence.
  std::vector<std::string> calls;
  // Keys this test has pressed and not yet released.
  std::set<unsigned> heldKeys;

  // A GTEST_SKIP here ends SetUp and skips the body, but TearDown still runs, so TearDown must
  // cope with a null peer, target and registry.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    peer = XOpenDisplay(nullptr);
    if (peer == nullptr) GTEST_SKIP() << "the X display cannot be opened";
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(peer, &event, &error, &major, &minor)) {
      GTEST_SKIP() << "the X server has no XTest";
    }
    target = X11HotkeyEventTarget::open(executor);
    // Without a connection every test below would fail for that reason alone, so SetUp stops here.
    ASSERT_TRUE(target->isConnected());
    registry = HotkeyRegistry::create(std::make_unique<XInputPermissionProvider>(executor),
                                      std::make_shared<HotkeySystemLayer>(target));
  }

  // Held keys are released through peer and synced before anything is destroyed. The registry is
  // dropped before the fixture's own reference to the target.
  void TearDown() override {
    // A test that stopped half-way must not leave keys down on the server for the next one.
    for (unsigned keycode : std::set<unsigned>(heldKeys)) keyCode(keycode, false);
    if (peer != nullptr) XSync(peer, False);
    registry.reset();
    target.reset();
    if (peer != nullptr) XCloseDisplay(peer);
  }

  // The name is captured by value, so the callback stays valid after the caller's string is gone;
  // this is captured as well, so it must not outlive the fixture.
  HotkeyRegistry::Callback record(std::string name) {
    return [this, name] { calls.push_back(name); };
  }

  // A failed ASSERT in a void helper returns only from the helper: the key is not sent and the
  // test goes on, with the failure recorded.
  void key(KeySym keysym, bool down) {
    const KeyCode keycode = XKeysymToKeycode(peer, keysym);
    ASSERT_NE(keycode, 0) << "no key for keysym " << keysym;
    keyCode(keycode, down);
  }
  // The key is recorded as held before the event is sent, so TearDown can release it even if a
  // later assertion aborts the test. XFlush sends the request without waiting for the server to
  // process it.
  void keyCode(unsigned keycode, bool down) {
    if (down) {
      heldKeys.insert(keycode);
    } else {
      heldKeys.erase(keycode);
    }
    XTestFakeKeyEvent(peer, keycode, down ? True : False, CurrentTime);
    XFlush(peer);
  }

  // Control-Option-Space down in that order, and up in the reverse order.
  void pressShortcut() {
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_space, true);
  }
  void releaseShortcut() {
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
  }

  // Serves the target's connection the way the application's loop does, until `done` holds or
  // `timeout` has passed. Waiting on the real server is what these tests are about.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      target->processPendingEvents();
      executor->runUntilIdle();
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Past the deadline the condition is given up on; the last round has already processed
      // everything that had arrived.
      if (left <= 0ms) return false;
      pollfd descriptor{target->fileDescriptor(), POLLIN, 0};
      // poll's result is ignored: whether it woke for input, timed out or failed, the next round
      // processes and re-checks.
      poll(&descriptor, 1, static_cast<int>(left.count()));
    }
  }
  // The condition never holds, so the whole duration is served; it lets late or extra callbacks
  // show up before a test compares calls.
  void serveFor(std::chrono::milliseconds duration) {
    serveUntil([] { return false; }, duration);
  }
  // Uses >= so extra calls do not keep it waiting; tests compare the exact list afterwards to
  // catch them.
  bool serveUntilCalls(std::size_t count) {
    return serveUntil([&] { return calls.size() >= count; }, 2000ms);
  }
};

// Sets a fast auto-repeat for the test's duration, so that a held key does repeat.
class FastAutoRepeat {
 public:
  // Keeps the current rate and sets a 100ms delay and a 20ms interval. XSync makes the server
  // apply it before any key is typed, so a 500ms hold repeats about (500 − 100) / 20 = 20 times.
  explicit FastAutoRepeat(Display* display) : display_(display) {
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 100, 20);
    XSync(display_, False);
  }
  // Restores the rate read at construction, so later tests and the server keep their own repeat
  // behaviour.
  ~FastAutoRepeat() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
    XSync(display_, False);
  }

 private:
  Display* display_;
  // Delay and interval, in milliseconds, that the destructor puts back.
  unsigned delay_ = 660;
  unsigned interval_ = 40;
};

struct LockCase {
  std::string name;
  // A lock key pressed and released once turns that lock on for the test, and the same again at
  // the end turns it off.
  KeySym lock;  // NoSymbol: no lock key on
};

// gtest prints the parameter with this, so failures name the case instead of dumping the struct's
// bytes.
void PrintTo(const LockCase& value, std::ostream* out) {
  *out << value.name;
}

class HeldShortcut : public X11HotkeyTest, public ::testing::WithParamInterface<LockCase> {};

// With fast repeat, holding the shortcut for 500ms sends about 20 repeated Space presses, and the
// lock puts its bit in the key state. The registration must still report exactly one press and one
// release.
TEST_P(HeldShortcut, GivesExactlyOnePressAndOneRelease) {
  registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  FastAutoRepeat repeat(peer);
  const KeySym lock = GetParam().lock;
  if (lock != NoSymbol) {
    key(lock, true);
    key(lock, false);
  }

  pressShortcut();
  serveFor(500ms);
  releaseShortcut();
  EXPECT_TRUE(serveUntilCalls(2));
  // Gives any late repeat-generated call time to arrive before the list is compared.
  serveFor(100ms);
  // Toggles the lock back off so the next test starts with no lock on.
  if (lock != NoSymbol) {
    key(lock, true);
    key(lock, false);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
}

// The last argument names each instance after its case, e.g.
// HeldShortcut.GivesExactlyOnePressAndOneRelease/CapsLock.
INSTANTIATE_TEST_SUITE_P(Locks, HeldShortcut,
                         ::testing::Values(LockCase{"NoLock", NoSymbol},
                                           LockCase{"CapsLock", XK_Caps_Lock},
                                           LockCase{"NumLock", XK_Num_Lock}),
                         [](const auto& info) { return info.param.name; });

// The keys go up in the opposite order to releaseShortcut: modifiers first, Space last. The test
// requires only that a single release follows.
TEST_F(X11HotkeyTest, ReleasingAModifierFirstStillEndsThePress) {
  registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  pressShortcut();
  ASSERT_TRUE(serveUntilCalls(1));
  key(XK_Control_L, false);
  key(XK_Alt_L, false);
  key(XK_space, false);
  EXPECT_TRUE(serveUntilCalls(2));
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
}

// Control and Space without Alt is not the registered combination, so 200ms of serving must
// produce nothing.
TEST_F(X11HotkeyTest, OtherModifiersDoNotTriggerTheShortcut) {
  registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  key(XK_Control_L, true);
  key(XK_space, true);
  key(XK_space, false);
  key(XK_Control_L, false);
  serveFor(200ms);
  EXPECT_TRUE(calls.empty());
}

// The peer holds the same passive grab on the root window before the registry tries. The X server
// refuses a second client that grab, so registration must fail.
TEST_F(X11HotkeyTest, CombinationGrabbedByAnotherClientIsUnavailable) {
  const Window root = DefaultRootWindow(peer);
  const KeyCode space = XKeysymToKeycode(peer, XK_space);
  XGrabKey(peer, space, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  // Makes sure the peer's grab is in place on the server before the target asks for it.
  XSync(peer, False);
  platform::ScopedLogCapture log;

  try {
    registry->registerCombo(controlOptionSpace, {}, {});
    // Reached only if registerCombo returned normally.
    FAIL() << "registration succeeded";
  } catch (const HotkeyRegistrationError& error) {
    EXPECT_EQ(error, HotkeyRegistrationError::keyCombinationUnavailable(-9878));
    EXPECT_EQ(error.errorDescription(),
              "Shortcut unavailable: another application already uses this key combination. "
              "Choose another shortcut, or free it in that application or in your desktop's "
              "keyboard shortcut settings.");
  }
  // A refused registration must leave nothing registered, and it is logged exactly once.
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
  EXPECT_EQ(log.messages().size(), 1u);

  // Once the other client lets go, the combination is ours, and it works.
  XUngrabKey(peer, space, ControlMask | Mod1Mask, root);
  XSync(peer, False);
  // Registering again succeeds, so the failed attempt left no partial state blocking the
  // combination.
  registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  pressShortcut();
  releaseShortcut();
  EXPECT_TRUE(serveUntilCalls(2));
}

// The duplicate is refused, and the original registration still fires its down and up.
TEST_F(X11HotkeyTest, SameCombinationTwiceIsRefusedAndTheFirstStands) {
  registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  EXPECT_THROW(registry->registerCombo(controlOptionSpace, {}, {}), HotkeyRegistrationError);
  pressShortcut();
  releaseShortcut();
  EXPECT_TRUE(serveUntilCalls(2));
}

// The Fn trigger is followed by keycode, not by modifier state: a Shift press and release while Fn
// is held must not add another down or up.
TEST_F(X11HotkeyTest, FnTriggerFollowsItsKeyWhicheverModifiersChange) {
  const auto fnKey = target->fnKeyCode();
  ASSERT_TRUE(fnKey.has_value());
  registry->registerModifierTrigger(ModifierTrigger::fn, record("down"), record("up"));

  keyCode(*fnKey, true);
  ASSERT_TRUE(serveUntilCalls(1));
  key(XK_Shift_L, true);
  key(XK_Shift_L, false);
  keyCode(*fnKey, false);
  EXPECT_TRUE(serveUntilCalls(2));
  serveFor(100ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up"}));
}

// The optional fourth callback reports chords. Holding Fn alone past the repeat delay gives down
// and up with no chord. Fn with C held for 150ms, about 3 repeats of C, gives down, a single chord
// and up.
TEST_F(X11HotkeyTest, AnotherKeyPressedWhileFnIsHeldIsAChord) {
  const auto fnKey = target->fnKeyCode();
  ASSERT_TRUE(fnKey.has_value());
  registry->registerModifierTrigger(ModifierTrigger::fn, record("down"), record("up"),
                                    record("chord"));
  FastAutoRepeat repeat(peer);

  // Held long enough to repeat, the trigger's own key is no chord.
  keyCode(*fnKey, true);
  ASSERT_TRUE(serveUntilCalls(1));
  serveFor(150ms);
  keyCode(*fnKey, false);
  ASSERT_TRUE(serveUntilCalls(2));
  // Fn + C, with C held long enough to repeat: one chord.
  keyCode(*fnKey, true);
  key(XK_c, true);
  serveFor(150ms);
  key(XK_c, false);
  keyCode(*fnKey, false);
  EXPECT_TRUE(serveUntilCalls(5));
  serveFor(100ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up", "down", "chord", "up"}));
}

// The monitor returns an id for removal. A 150ms hold of Escape with a 100ms delay and 20ms
// interval sends about 3 presses, yet only one call is expected; the press of a must not count.
TEST_F(X11HotkeyTest, KeyPressMonitorHearsEachPressOnceUntilRemoved) {
  const auto monitor = target->addKeyPressMonitor(XK_Escape, record("escape"));
  ASSERT_TRUE(monitor.has_value());
  {
    FastAutoRepeat repeat(peer);
    key(XK_Escape, true);
    serveFor(150ms);  // long enough for the server to repeat the held key
    key(XK_Escape, false);
    key(XK_a, true);
    key(XK_a, false);
    ASSERT_TRUE(serveUntilCalls(1));
    serveFor(100ms);
  }
  EXPECT_EQ(calls, std::vector<std::string>{"escape"});

  // Once removed, the monitor hears nothing: the Escape press below adds no call.
  target->removeKeyPressMonitor(*monitor);
  key(XK_Escape, true);
  key(XK_Escape, false);
  serveFor(150ms);
  EXPECT_EQ(calls, std::vector<std::string>{"escape"});
}

// Pressing the shortcut activates its grab, and the server then sends the keyboard to this client.
// The Fn trigger must still be seen, between the shortcut's own down and up.
TEST_F(X11HotkeyTest, FnTriggerIsSeenWhileAShortcutHoldsTheKeyboard) {
  registry->registerCombo(controlOptionSpace, record("shortcut down"), record("shortcut up"));
  registry->registerModifierTrigger(ModifierTrigger::fn, record("fn down"), record("fn up"));
  const auto fnKey = target->fnKeyCode();
  ASSERT_TRUE(fnKey.has_value());

  pressShortcut();
  ASSERT_TRUE(serveUntilCalls(1));
  // While the grab is active the server sends this connection key events instead of raw ones.
  keyCode(*fnKey, true);
  keyCode(*fnKey, false);
  releaseShortcut();
  EXPECT_TRUE(serveUntilCalls(4));
  EXPECT_EQ(calls, (std::vector<std::string>{"shortcut down", "fn down", "fn up", "shortcut up"}));
}

// After unregister, the shortcut's callbacks never run.
TEST_F(X11HotkeyTest, UnregisteredShortcutReportsNothing) {
  const auto token = registry->registerCombo(controlOptionSpace, record("down"), record("up"));
  registry->unregister(token);
  pressShortcut();
  releaseShortcut();
  serveFor(200ms);
  EXPECT_TRUE(calls.empty());
}

// Takes NumLock off its modifier for the test's duration.
class NumLockUnmapped {
 public:
  // Reads the mapping twice: one copy kept to restore and one edited. Rows 3 to 7 are Mod1 to
  // Mod5, and NumLock's keycode is deleted from any of them. If the server reports NumLock has no
  // keycode (0), nothing changes.
  explicit NumLockUnmapped(Display* display) : display_(display) {
    original_ = XGetModifierMapping(display_);
    const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* changed = XGetModifierMapping(display_);
    for (int index = 3; index < 8 && numLock != 0; ++index) {
      for (int slot = 0; slot < changed->max_keypermod; ++slot) {
        if (changed->modifiermap[index * changed->max_keypermod + slot] == numLock) {
          // XDeleteModifiermapEntry returns the map to use from now on, so the result replaces
          // changed.
          changed = XDeleteModifiermapEntry(changed, numLock, index);
          unmapped_ = true;
        }
      }
    }
    // The mapping counts as changed only if the server answers MappingSuccess; the server answers
    // MappingBusy instead when a key in the new mapping is down.
    if (unmapped_) unmapped_ = XSetModifierMapping(display_, changed) == MappingSuccess;
    XFreeModifiermap(changed);
    XSync(display_, False);
  }
  // Puts the original mapping back only if it was changed, and always frees the copy read at
  // construction.
  ~NumLockUnmapped() {
    if (unmapped_) XSetModifierMapping(display_, original_);
    XFreeModifiermap(original_);
    XSync(display_, False);
  }
  // Copies are deleted because each would free original_ again in its destructor.
  NumLockUnmapped(const NumLockUnmapped&) = delete;
  NumLockUnmapped& operator=(const NumLockUnmapped&) = delete;

  bool unmapped() const { return unmapped_; }

 private:
  Display* display_;
  XModifierKeymap* original_ = nullptr;
  bool unmapped_ = false;
};

// Whether `display` can grab Control-Alt-Space with NumLock (Mod2) on, that is whether nobody
// else holds that grab.
bool canGrabNumLockVariant(Display* display) {
  static bool refused = false;
  refused = false;
  XSync(display, False);
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  const Window root = DefaultRootWindow(display);
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  XGrabKey(display, space, ControlMask | Mod1Mask | Mod2Mask, root, False, GrabModeAsync,
           GrabModeAsync);
  XSync(display, False);
  XUngrabKey(display, space, ControlMask | Mod1Mask | Mod2Mask, root);
  XSync(display, False);
  XSetErrorHandler(previous);
  return !refused;
}

// With NumLock on Mod2, registering takes the Mod2 variant too, so the peer cannot grab it. After
// NumLock leaves the modifiers, unregistering must still release that grab, though the current
// mapping no longer names it.
TEST_F(X11HotkeyTest, UnregisteringAfterAKeymapChangeReleasesEveryGrabItTook) {
  const auto token = registry->registerCombo(controlOptionSpace, {}, {});
  EXPECT_FALSE(canGrabNumLockVariant(peer));
  {
    NumLockUnmapped remap(peer);
    // Skipping here runs remap's destructor; the registration is left to TearDown.
    if (!remap.unmapped()) GTEST_SKIP() << "NumLock is not on a modifier of this server";
    // Serving lets the target receive the mapping change before unregister runs.
    serveFor(100ms);  // the target reads the new modifier mapping
    registry->unregister(token);
  }
  EXPECT_TRUE(canGrabNumLockVariant(peer));
}

// Against a live server, both a separate provider and the registry's own provider report access as
// granted.
TEST_F(X11HotkeyTest, PermissionIsGrantedWhereTheDisplayOffersXInput2) {
  XInputPermissionProvider provider(executor);
  EXPECT_EQ(provider.currentStatus(), InputMonitoringStatus::granted);
  EXPECT_EQ(registry->inputMonitoringPermission(), InputMonitoringStatus::granted);
}

// These need no server.

TEST(X11HotkeyWithoutDisplay, PermissionIsDeniedAndTheRequestAnswersAfterReturning) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  XInputPermissionProvider provider(executor, absentDisplay);
  EXPECT_EQ(provider.currentStatus(), InputMonitoringStatus::denied);

  std::vector<InputMonitoringStatus> answers;
  provider.requestAccess([&](InputMonitoringStatus status) { answers.push_back(status); });
  EXPECT_TRUE(answers.empty());
  executor->runUntilIdle();
  EXPECT_EQ(answers, (std::vector<InputMonitoringStatus>{InputMonitoringStatus::denied}));
}

// A target that cannot connect reports no connection, a descriptor of -1, and processPendingEvents
// returns without throwing. Both kinds of registration then fail with the registry's error, and
// nothing stays registered.
TEST(X11HotkeyWithoutDisplay, RegistrationsFailWithTheRegistrysErrors) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  platform::ScopedLogCapture log;
  auto target = X11HotkeyEventTarget::open(executor, absentDisplay);
  EXPECT_FALSE(target->isConnected());
  EXPECT_EQ(target->fileDescriptor(), -1);
  target->processPendingEvents();
  auto registry =
      HotkeyRegistry::create(std::make_unique<XInputPermissionProvider>(executor, absentDisplay),
                             std::make_shared<HotkeySystemLayer>(target));

  // The inner handler checks the exact error and rethrows, so EXPECT_THROW still sees the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          registry->registerCombo(controlOptionSpace, {}, {});
        } catch (const HotkeyRegistrationError& error) {
          EXPECT_EQ(error, HotkeyRegistrationError::eventHandlerUnavailable(-9868));
          throw;
        }
      },
      HotkeyRegistrationError);
  EXPECT_THROW(registry->registerModifierTrigger(ModifierTrigger::fn, {}, {}),
               HotkeyRegistrationError);
  EXPECT_EQ(registry->activeRegistrationCount(), 0u);
}

}  // namespace
