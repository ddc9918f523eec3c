/*
 * Implements the X11 hot-key event target over its own Xlib connection. open connects, turns on
 * detectable auto-repeat, probes XInput 2 and reads the keyboard mapping into per-key modifier
 * flags, the Fn key and the X masks for Alt, Super and NumLock. registerEventHotKey turns a
 * key-table key and modifier mask into passive root grabs, checked through ErrorTrap;
 * processPendingEvents matches KeyPress and KeyRelease against them and offers the events to the
 * handlers. While any monitor exists, XInput 2 raw key events are selected, and every key change
 * goes through keyChanged into the held-key set and the monitors. wakeIfEventsQueued posts a
 * processing pass for events Xlib queued that the descriptor would not announce.
 */
#include "modules/hotkey/linux/X11HotkeyEventTarget.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <utility>
#include <vector>

#include "modules/hotkey/HotkeyKeyTable.h"
#include "platform/foundation/Logger.h"

// Xlib last: its macros (None, Bool, Status, ...) would otherwise reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace quorvane {

namespace {

// A function-local static, built on first use and shared by every log call in this file.
const platform::Logger& hotkeyLog() {
  static const platform::Logger logger("com.quorvane.app", "hotkey");
  return logger;
}

// XF86XK_Fn: the header spells it through a helper macro that it undefines again.
constexpr KeySym kFnKeysym = 0x10081000 + 0x1D0;

// The eight core modifier bits; masking a key event's state with them drops the pointer-button
// bits, so a held mouse button does not stop a hot key from matching.
constexpr unsigned kModifierStateMask =
    ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// Xlib reports protocol errors asynchronously to one process-wide handler. While a trap stands,
// errors of its connection are recorded instead; errors of other connections go on to the
// handler that was installed before. Everything runs on the main thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // earlier requests' errors belong to the previous handler
    // Traps nest as a stack linked through outer_; an inner trap's previous_ is then handle
    // itself, so only the outermost trap holds the handler from before any trap.
    outer_ = active_;
    active_ = this;
    previous_ = XSetErrorHandler(&ErrorTrap::handle);
  }
  ~ErrorTrap() {
    // Syncing first makes the server answer every request made under the trap, so their errors
    // reach this trap and not the handler restored next.
    XSync(display_, False);
    XSetErrorHandler(previous_);
    active_ = outer_;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer everything sent so far; the first error code, or Success.
  int sync() {
    XSync(display_, False);
    return errorCode_;
  }

 private:
  // Searches from the innermost trap outward for one on the failing connection; only its first
  // error code is kept, so sync reports what failed first.
  static int handle(Display* display, XErrorEvent* error) {
    for (ErrorTrap* trap = active_; trap != nullptr; trap = trap->outer_) {
      if (trap->display_ == display) {
        if (trap->errorCode_ == Success) trap->errorCode_ = error->error_code;
        return 0;
      }
    }
    // Errors of other connections go to the handler saved by the outermost trap; inner traps saved
    // handle itself and would loop back here.
    ErrorTrap* outermost = active_;
    while (outermost != nullptr && outermost->outer_ != nullptr) outermost = outermost->outer_;
    if (outermost != nullptr && outermost->previous_ != nullptr) {
      return outermost->previous_(display, error);
    }
    // With no earlier handler the error is dropped.
    return 0;
  }

  // The innermost trap standing, or nullptr when there is none.
  static inline ErrorTrap* active_ = nullptr;
  Display* display_;
  ErrorTrap* outer_ = nullptr;
  XErrorHandler previous_ = nullptr;
  int errorCode_ = Success;
};

// The keysym of each key code of the hot-key key table.
std::optional<KeySym> keysymForKeyCode(std::uint32_t keyCode) {
  // Only the space key has a keysym here; any other key code gives nullopt, and its registration
  // is refused as invalid.
  switch (keyCode) {
    case HotkeyKeyTable::spaceKeyCode:
      return XK_space;
    default:
      return std::nullopt;
  }
}

// Alt and Meta both count as option, Super as command; any other keysym, Fn included, gives no
// flags.
ModifierFlags flagsOfKeysym(KeySym keysym) {
  switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return ModifierFlags::shift();
    case XK_Control_L:
    case XK_Control_R:
      return ModifierFlags::control();
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return ModifierFlags::option();
    case XK_Super_L:
    case XK_Super_R:
      return ModifierFlags::command();
    default:
      return {};
  }
}

}  // namespace

// State of one connection: the display and its XInput 2 support, the keyboard as last read, and
// the handlers, grabs and monitors, each identified by a ref from nextRef.
struct X11HotkeyEventTarget::Impl {
  struct Handler {
    HandlerRef ref;
    EventHandler handler;
  };
  struct HotKey {
    HotKeyRef ref;
    unsigned keycode;
    // The X mask from xMask, with no lock bits; a press's state, cleaned of lock bits, is compared
    // with it.
    unsigned mask;
    HotKeyID id;
    // The masks grabbed, kept so that ungrabbing releases exactly these even after the
    // NumLock modifier has moved.
    std::vector<unsigned> grabbedMasks;
  };
  struct FlagsMonitor {
    MonitorRef ref;
    MonitorScope scope;
    std::function<void(ModifierFlags)> callback;
  };

  Display* display = nullptr;
  Window root = 0;
  // Major opcode of XInputExtension, compared with a GenericEvent's extension field; -1 while
  // unknown.
  int xinputOpcode = -1;
  bool hasXInput2 = false;
  // Whether raw key events are selected now; keyChanged ignores every key while this is false.
  bool rawEventsSelected = false;
  // A processing pass is already posted; cleared when processPendingEvents starts, so at most one
  // wake waits at a time.
  bool wakePosted = false;

  // The X modifier masks that the hot-key masks map onto, and the lock masks grabs ignore.
  unsigned optionMask = Mod1Mask;
  unsigned commandMask = Mod4Mask;
  unsigned numLockMask = 0;
  // Modifier flags of every key code, and the key that counts as Fn.
  std::array<ModifierFlags, 256> keyFlags{};
  std::optional<unsigned> fnKeyCode;
  bool fnIsRightControl = false;

  std::vector<Handler> handlers;  // in installation order
  std::vector<HotKey> hotkeys;
  // Grabbed keys now held down, with the hot key their press was reported for.
  std::map<unsigned, HotKeyID> heldHotKeys;
  std::vector<FlagsMonitor> monitors;
  struct KeyPressMonitor {
    MonitorRef ref;
    // Compared with the base-level keysym of each pressed key.
    unsigned long keysym;
    std::function<void()> callback;
  };
  std::vector<KeyPressMonitor> keyPressMonitors;
  struct KeyDownMonitor {
    MonitorRef ref;
    std::function<void(ModifierFlags)> callback;
  };
  std::vector<KeyDownMonitor> keyDownMonitors;
  // Keys down now, indexed by key code; kept up to date only while raw events are selected.
  std::bitset<256> heldKeys;
  // Flags last reported to the flags monitors; a change is reported only when the held keys' flags
  // differ from these.
  ModifierFlags currentFlags;
  std::uint64_t lastRef = 0;

  // One counter serves handlers, hot keys and monitors, so no two refs of any kind are equal; the
  // first ref is 1.
  std::uint64_t nextRef() { return ++lastRef; }

  // Uses the Alt and Super masks found on this keyboard: command plus shift gives the Super mask
  // (Mod4Mask by default) with ShiftMask.
  unsigned xMask(std::uint32_t modifierMask) const {
    unsigned mask = 0;
    if (modifierMask & HotkeyKeyTable::cmdKey) mask |= commandMask;
    if (modifierMask & HotkeyKeyTable::shiftKey) mask |= ShiftMask;
    if (modifierMask & HotkeyKeyTable::optionKey) mask |= optionMask;
    if (modifierMask & HotkeyKeyTable::controlKey) mask |= ControlMask;
    return mask;
  }

  // The grab variants of a mask: with and without CapsLock and NumLock.
  std::vector<unsigned> grabVariants(unsigned mask) const {
    // For Control with Mod1Mask and NumLock on Mod2Mask this gives four masks: Control|Mod1, that
    // plus Lock, plus Mod2, plus both. Without a NumLock mask, or when the mask already holds it,
    // only the first two.
    std::vector<unsigned> variants{mask, mask | LockMask};
    if (numLockMask != 0 && (mask & numLockMask) == 0) {
      variants.push_back(mask | numLockMask);
      variants.push_back(mask | numLockMask | LockMask);
    }
    return variants;
  }

  // Releases every stored variant under a trap, so an ungrab error does not reach the process-wide
  // handler; the error code itself is not looked at.
  void ungrab(const HotKey& hotkey) {
    ErrorTrap trap(display);
    for (unsigned variant : hotkey.grabbedMasks) {
      XUngrabKey(display, static_cast<int>(hotkey.keycode), variant, root);
    }
    trap.sync();
  }

  void loadKeyboard() {
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    // The keysyms come as one flat array, perKeycode levels per key, indexed by (keycode - min) *
    // perKeycode + level.
    KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode),
                                          maxKeycode - minKeycode + 1, &perKeycode);
    // Starts from empty flags, so a key that lost its modifier keysyms in a mapping change loses
    // its flags too.
    keyFlags.fill(ModifierFlags());
    std::optional<unsigned> fnKey;
    std::optional<unsigned> rightControl;
    // Each key's keysyms are kept for the modifier map below, which names keys only by key code.
    std::array<std::vector<KeySym>, 256> symbolsOf;
    if (keysyms != nullptr) {
      // Key codes from 256 up are skipped, since every per-key array here holds 256 entries.
      for (int keycode = minKeycode; keycode <= maxKeycode && keycode < 256; ++keycode) {
        for (int level = 0; level < perKeycode; ++level) {
          const KeySym keysym = keysyms[(keycode - minKeycode) * perKeycode + level];
          if (keysym == NoSymbol) continue;
          symbolsOf[keycode].push_back(keysym);
          // A key's flags are the union over all its levels, so a key with Shift on any level
          // counts as shift.
          keyFlags[keycode] |= flagsOfKeysym(keysym);
          if (keysym == kFnKeysym && !fnKey) fnKey = static_cast<unsigned>(keycode);
          if (keysym == XK_Control_R && !rightControl)
            rightControl = static_cast<unsigned>(keycode);
        }
      }
      XFree(keysyms);
    }
    // The XF86Fn key wins; Right Control stands in only when there is none, and fnIsRightControl
    // is true just then. With neither, no key counts as Fn.
    fnKeyCode = fnKey ? fnKey : rightControl;
    fnIsRightControl = !fnKey && rightControl;
    if (fnKeyCode) keyFlags[*fnKeyCode] |= ModifierFlags::function();

    // Which of Mod1..Mod5 carry NumLock, Alt and Super on this keyboard.
    numLockMask = 0;
    std::optional<unsigned> alt;
    std::optional<unsigned> super;
    if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
      // Rows 3 to 7 of the modifier map are Mod1 to Mod5, whose mask is 1 << row: row 4 is
      // Mod2Mask. The Shift, Lock and Control rows are skipped.
      for (int index = 3; index < 8; ++index) {
        for (int slot = 0; slot < modifiers->max_keypermod; ++slot) {
          const KeyCode keycode = modifiers->modifiermap[index * modifiers->max_keypermod + slot];
          // Key code 0 marks an empty slot.
          if (keycode == 0) continue;
          for (KeySym keysym : symbolsOf[keycode]) {
            const unsigned mask = 1u << index;
            // NumLock may sit on several rows, so its masks are ORed; Alt and Super keep the first
            // row found.
            if (keysym == XK_Num_Lock) numLockMask |= mask;
            if ((keysym == XK_Alt_L || keysym == XK_Alt_R) && !alt) alt = mask;
            if ((keysym == XK_Super_L || keysym == XK_Super_R) && !super) super = mask;
          }
        }
      }
      XFreeModifiermap(modifiers);
    }
    // Without an Alt or Super row the usual Mod1Mask and Mod4Mask are kept.
    optionMask = alt.value_or(Mod1Mask);
    commandMask = super.value_or(Mod4Mask);
  }

  ModifierFlags flagsOfHeldKeys() const {
    ModifierFlags flags;
    for (std::size_t keycode = 0; keycode < heldKeys.size(); ++keycode) {
      if (heldKeys.test(keycode)) flags |= keyFlags[keycode];
    }
    return flags;
  }

  bool selectRawEvents(bool on) {
    // Left empty when turning off: a selection with mask length 0 removes the raw events.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    if (on) {
      XISetMask(bits.data(), XI_RawKeyPress);
      XISetMask(bits.data(), XI_RawKeyRelease);
    }
    XIEventMask mask;
    // All master devices, so every keyboard's keys are reported.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = on ? static_cast<int>(bits.size()) : 0;
    mask.mask = bits.data();
    ErrorTrap trap(display);
    XISelectEvents(display, root, &mask, 1);
    // True only when the server accepted the selection; the trap keeps a failure from reaching the
    // process-wide handler.
    return trap.sync() == Success;
  }

  // The keys held now, so that a key held before the monitor started counts.
  void readHeldKeys() {
    std::array<char, 32> keys{};
    // XQueryKeymap fills 32 bytes, one bit per key code: key code 37 is bit 5 of byte 4.
    XQueryKeymap(display, keys.data());
    heldKeys.reset();
    for (std::size_t keycode = 0; keycode < heldKeys.size(); ++keycode) {
      if (static_cast<unsigned char>(keys[keycode / 8]) & (1u << (keycode % 8))) {
        heldKeys.set(keycode);
      }
    }
    // Sets the baseline without telling the monitors, so keys already held are not reported as a
    // change.
    currentFlags = flagsOfHeldKeys();
  }
};

X11HotkeyEventTarget::X11HotkeyEventTarget(std::shared_ptr<platform::MainExecutor> executor)
    : executor_(std::move(executor)), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<X11HotkeyEventTarget> X11HotkeyEventTarget::open(
    std::shared_ptr<platform::MainExecutor> executor, const std::string& displayName) {
  // Built with new because the constructor is private. The target is returned even when the
  // display fails, and every later call then sees a null display.
  std::shared_ptr<X11HotkeyEventTarget> target(new X11HotkeyEventTarget(std::move(executor)));
  Impl& impl = *target->impl_;
  impl.display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (impl.display == nullptr) {
    hotkeyLog().error("[hotkey] cannot open the X display; global shortcuts are unavailable");
    return target;
  }
  impl.root = DefaultRootWindow(impl.display);

  Bool supported = False;
  // A held key then sends repeated presses and one release at the end, instead of release and
  // press pairs; `supported` tells whether the server can do this.
  XkbSetDetectableAutoRepeat(impl.display, True, &supported);
  if (!supported) {
    hotkeyLog().error("[hotkey] the X server has no detectable auto-repeat; held keys repeat");
  }

  int event = 0;
  int error = 0;
  // Any major version of 2 or above reported on success enables raw events.
  if (XQueryExtension(impl.display, "XInputExtension", &impl.xinputOpcode, &event, &error)) {
    int major = 2;
    int minor = 2;
    impl.hasXInput2 = XIQueryVersion(impl.display, &major, &minor) == Success && major >= 2;
  }
  // Needs the display set above.
  impl.loadKeyboard();
  return target;
}

bool X11HotkeyEventTarget::displayOffersXInput2(const std::string& displayName) {
  // A separate short-lived connection, closed before returning; no target's connection is touched.
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return false;
  int opcode = 0;
  int event = 0;
  int error = 0;
  bool offers = false;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2;
    int minor = 0;
    offers = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  }
  XCloseDisplay(display);
  return offers;
}

X11HotkeyEventTarget::~X11HotkeyEventTarget() {
  if (impl_->display == nullptr) return;
  // Every grab still held is released before the connection closes.
  for (const auto& hotkey : impl_->hotkeys) impl_->ungrab(hotkey);
  XCloseDisplay(impl_->display);
}

bool X11HotkeyEventTarget::isConnected() const {
  return impl_->display != nullptr;
}

int X11HotkeyEventTarget::fileDescriptor() const {
  return impl_->display ? ConnectionNumber(impl_->display) : -1;
}

std::optional<unsigned> X11HotkeyEventTarget::fnKeyCode() const {
  return impl_->fnKeyCode;
}

bool X11HotkeyEventTarget::fnIsRightControl() const {
  return impl_->fnIsRightControl;
}

bool X11HotkeyEventTarget::isMainThread() const {
  // Without an executor every thread counts as the main thread.
  return executor_ ? executor_->isMainThread() : true;
}

HotkeyEventTarget::InstallResult X11HotkeyEventTarget::installEventHandler(EventHandler handler) {
  if (impl_->display == nullptr) return {HotkeyStatus::eventInternalErr, std::nullopt};
  const HandlerRef ref = impl_->nextRef();
  impl_->handlers.push_back({ref, std::move(handler)});
  return {HotkeyStatus::noErr, ref};
}

void X11HotkeyEventTarget::removeEventHandler(HandlerRef handler) {
  // An unknown ref is ignored.
  std::erase_if(impl_->handlers, [handler](const Impl::Handler& h) { return h.ref == handler; });
}

HotkeyEventTarget::HotKeyResult X11HotkeyEventTarget::registerEventHotKey(
    std::uint32_t keyCode, std::uint32_t modifierMask, HotKeyID id) {
  Impl& impl = *impl_;
  if (impl.display == nullptr) return {HotkeyStatus::eventInternalErr, std::nullopt};
  const auto keysym = keysymForKeyCode(keyCode);
  // XKeysymToKeycode gives 0 when no key of the current keyboard carries the keysym, which is
  // refused like an unknown key code.
  const KeyCode keycode = keysym ? XKeysymToKeycode(impl.display, *keysym) : 0;
  if (keycode == 0) return {HotkeyStatus::eventHotKeyInvalidErr, std::nullopt};
  const unsigned mask = impl.xMask(modifierMask);
  // One client's second grab of a combination would silently replace its first, and ungrabbing
  // either would end both: a combination this target holds is taken.
  const bool taken = std::ranges::any_of(impl.hotkeys, [&](const Impl::HotKey& hotkey) {
    return hotkey.keycode == keycode && hotkey.mask == mask;
  });
  if (taken) return {HotkeyStatus::eventHotKeyExistsErr, std::nullopt};

  // The variants come from the NumLock mask as it is now and are stored with the hot key.
  const Impl::HotKey hotkey{impl.nextRef(), keycode, mask, id, impl.grabVariants(mask)};
  int errorCode = Success;
  {
    ErrorTrap trap(impl.display);
    for (unsigned variant : hotkey.grabbedMasks) {
      // Grabs are asynchronous: a variant another client holds fails with BadAccess only when the
      // trap syncs, and the trap keeps the first error.
      XGrabKey(impl.display, keycode, variant, impl.root, False, GrabModeAsync, GrabModeAsync);
    }
    errorCode = trap.sync();
  }
  if (errorCode != Success) {
    // Our own grabs of the variants that went through are released; another client's stay.
    impl.ungrab(hotkey);
    wakeIfEventsQueued();
    // BadAccess means another client holds the combination; any other error counts as invalid.
    return {errorCode == BadAccess ? HotkeyStatus::eventHotKeyExistsErr
                                   : HotkeyStatus::eventHotKeyInvalidErr,
            std::nullopt};
  }
  impl.hotkeys.push_back(hotkey);
  wakeIfEventsQueued();
  return {HotkeyStatus::noErr, hotkey.ref};
}

void X11HotkeyEventTarget::unregisterEventHotKey(HotKeyRef hotKey) {
  Impl& impl = *impl_;
  const auto found = std::ranges::find(impl.hotkeys, hotKey, &Impl::HotKey::ref);
  if (found == impl.hotkeys.end()) return;
  // Copied before erase, which invalidates found.
  const Impl::HotKey hotkey = *found;
  impl.hotkeys.erase(found);
  // With its held entries gone, a later release of that key reports nothing.
  std::erase_if(impl.heldHotKeys, [&](const auto& held) { return held.second == hotkey.id; });
  impl.ungrab(hotkey);
  wakeIfEventsQueued();
}

std::optional<HotkeyEventTarget::MonitorRef> X11HotkeyEventTarget::addFlagsMonitor(
    MonitorScope scope, std::function<void(ModifierFlags)> callback) {
  // Raw events must be on first; when they cannot be, no monitor is stored. The scope is stored,
  // but notifyFlags calls only global monitors.
  if (!startRawEvents()) return std::nullopt;
  Impl& impl = *impl_;
  const MonitorRef ref = impl.nextRef();
  impl.monitors.push_back({ref, scope, std::move(callback)});
  return ref;
}

void X11HotkeyEventTarget::removeFlagsMonitor(MonitorRef monitor) {
  Impl& impl = *impl_;
  std::erase_if(impl.monitors, [monitor](const Impl::FlagsMonitor& m) { return m.ref == monitor; });
  // Raw events stay selected while any monitor of the three kinds remains.
  stopRawEventsWhenUnused();
}

std::optional<HotkeyEventTarget::MonitorRef> X11HotkeyEventTarget::addKeyPressMonitor(
    unsigned long keysym, std::function<void()> callback) {
  if (!startRawEvents()) return std::nullopt;
  Impl& impl = *impl_;
  const MonitorRef ref = impl.nextRef();
  impl.keyPressMonitors.push_back({ref, keysym, std::move(callback)});
  return ref;
}

void X11HotkeyEventTarget::removeKeyPressMonitor(MonitorRef monitor) {
  Impl& impl = *impl_;
  std::erase_if(impl.keyPressMonitors,
                [monitor](const Impl::KeyPressMonitor& m) { return m.ref == monitor; });
  stopRawEventsWhenUnused();
}

std::optional<HotkeyEventTarget::MonitorRef> X11HotkeyEventTarget::addKeyDownMonitor(
    std::function<void(ModifierFlags keyFlags)> callback) {
  if (!startRawEvents()) return std::nullopt;
  Impl& impl = *impl_;
  const MonitorRef ref = impl.nextRef();
  impl.keyDownMonitors.push_back({ref, std::move(callback)});
  return ref;
}

void X11HotkeyEventTarget::removeKeyDownMonitor(MonitorRef monitor) {
  Impl& impl = *impl_;
  std::erase_if(impl.keyDownMonitors,
                [monitor](const Impl::KeyDownMonitor& m) { return m.ref == monitor; });
  stopRawEventsWhenUnused();
}

bool X11HotkeyEventTarget::startRawEvents() {
  Impl& impl = *impl_;
  // Fails without a connection or XInput 2; once selected, later calls return true without asking
  // the server again.
  if (impl.display == nullptr || !impl.hasXInput2) return false;
  if (!impl.rawEventsSelected) {
    if (!impl.selectRawEvents(true)) return false;
    impl.rawEventsSelected = true;
    // Read after selecting, so no press falls between the query and the first raw event.
    impl.readHeldKeys();
    wakeIfEventsQueued();
  }
  return true;
}

void X11HotkeyEventTarget::stopRawEventsWhenUnused() {
  Impl& impl = *impl_;
  if (impl.monitors.empty() && impl.keyPressMonitors.empty() && impl.keyDownMonitors.empty() &&
      impl.rawEventsSelected && impl.display != nullptr) {
    // The result is ignored; the flag is cleared either way, and keyChanged then ignores keys
    // until raw events start again.
    impl.selectRawEvents(false);
    impl.rawEventsSelected = false;
    wakeIfEventsQueued();
  }
}

void X11HotkeyEventTarget::processPendingEvents() {
  // The handlers may drop the last other owner of this target.
  const auto self = shared_from_this();
  Impl& impl = *impl_;
  // Cleared first, so that calls made by the handlers can post a new wake.
  impl.wakePosted = false;
  // XPending also reads what the socket holds, so the loop ends only when both Xlib's queue and
  // the socket are empty.
  while (impl.display != nullptr && XPending(impl.display) > 0) {
    XEvent event;
    XNextEvent(impl.display, &event);
    switch (event.type) {
      case KeyPress: {
        const unsigned keycode = event.xkey.keycode;
        // Counts for the monitors too; keyChanged ignores it unless raw events are selected.
        keyChanged(keycode, true);
        // With detectable auto-repeat a held key repeats its press only; the first one counts.
        if (impl.heldHotKeys.contains(keycode)) break;
        // Lock bits are removed so every grabbed variant maps back to the one stored mask:
        // Control+Alt+Space with NumLock on Mod2 has state Control|Mod1|Mod2, which becomes
        // Control|Mod1.
        const unsigned state =
            event.xkey.state & kModifierStateMask & ~(LockMask | impl.numLockMask);
        const auto hotkey = std::ranges::find_if(impl.hotkeys, [&](const Impl::HotKey& h) {
          return h.keycode == keycode && h.mask == state;
        });
        if (hotkey == impl.hotkeys.end()) break;
        // Recorded before dispatch; the release is matched by key code against this entry.
        impl.heldHotKeys.emplace(keycode, hotkey->id);
        dispatch(Event{kEventHotKeyPressed, hotkey->id});
        break;
      }
      case KeyRelease: {
        keyChanged(event.xkey.keycode, false);
        // The release belongs to the hot key whose press was reported, whatever modifiers
        // were let go of first.
        const auto held = impl.heldHotKeys.find(event.xkey.keycode);
        if (held == impl.heldHotKeys.end()) break;
        const HotKeyID id = held->second;
        impl.heldHotKeys.erase(held);
        dispatch(Event{kEventHotKeyReleased, id});
        break;
      }
      case MappingNotify:
        // Xlib updates its own tables first; on keyboard or modifier changes the flags, Fn key and
        // masks are read again, and the baseline is reset without notifying.
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request != MappingPointer) {
          impl.loadKeyboard();
          impl.currentFlags = impl.flagsOfHeldKeys();
        }
        break;
      case GenericEvent: {
        XGenericEventCookie* cookie = &event.xcookie;
        // Only XInput events whose data can be fetched are handled.
        if (cookie->extension != impl.xinputOpcode || !XGetEventData(impl.display, cookie)) break;
        const int type = cookie->evtype;
        // The key code is copied out before the event data is freed below.
        const int keycode = static_cast<const XIRawEvent*>(cookie->data)->detail;
        XFreeEventData(impl.display, cookie);
        if ((type == XI_RawKeyPress || type == XI_RawKeyRelease) && keycode >= 0) {
          keyChanged(static_cast<unsigned>(keycode), type == XI_RawKeyPress);
        }
        break;
      }
      default:
        break;
    }
  }
}

void X11HotkeyEventTarget::keyChanged(unsigned keycode, bool down) {
  // Raw events report every key, except while this connection holds the keyboard itself
  // (a hot key is down): then the keys come as its own key events, which count the same.
  Impl& impl = *impl_;
  // Ignored while raw events are off, and for key codes beyond the 256 tracked.
  if (!impl.rawEventsSelected || keycode >= impl.heldKeys.size()) return;
  // A press counts only for a key not already down, so a repeated press calls the press monitors
  // once.
  const bool pressed = down && !impl.heldKeys.test(keycode);
  impl.heldKeys.set(keycode, down);
  if (pressed) notifyKeyPress(keycode);
  // Flags monitors hear only changes of the combined flags: pressing a letter while Shift is held
  // gives the same flags and reports nothing.
  const ModifierFlags flags = impl.flagsOfHeldKeys();
  if (flags == impl.currentFlags) return;
  impl.currentFlags = flags;
  notifyFlags(flags);
}

void X11HotkeyEventTarget::dispatch(const Event& event) {
  // Offered to the handlers in installation order until one claims it. A handler may remove
  // itself or others while it runs, so each is looked up again before it is called.
  std::vector<HandlerRef> refs;
  for (const auto& handler : impl_->handlers) refs.push_back(handler.ref);
  for (HandlerRef ref : refs) {
    const auto found = std::ranges::find(impl_->handlers, ref, &Impl::Handler::ref);
    if (found == impl_->handlers.end()) continue;
    // Copied, so the function stays alive even if it removes its own entry.
    const EventHandler handler = found->handler;
    // noErr claims the event; any other status passes it on, and an event no handler claims is
    // dropped.
    if (handler(event) == HotkeyStatus::noErr) return;
  }
}

void X11HotkeyEventTarget::notifyFlags(ModifierFlags flags) {
  // Raw events report every key whichever window has the focus, this application's own
  // included, so the global monitors hear every change and the local ones have nothing more
  // to add.
  std::vector<MonitorRef> refs;
  for (const auto& monitor : impl_->monitors) {
    if (monitor.scope == MonitorScope::global) refs.push_back(monitor.ref);
  }
  for (MonitorRef ref : refs) {
    const auto found = std::ranges::find(impl_->monitors, ref, &Impl::FlagsMonitor::ref);
    if (found == impl_->monitors.end()) continue;
    const auto callback = found->callback;
    if (callback) callback(flags);
  }
}

void X11HotkeyEventTarget::notifyKeyPress(unsigned keycode) {
  Impl& impl = *impl_;
  std::vector<MonitorRef> keyDownRefs;
  for (const auto& monitor : impl.keyDownMonitors) keyDownRefs.push_back(monitor.ref);
  for (MonitorRef ref : keyDownRefs) {
    const auto found = std::ranges::find(impl.keyDownMonitors, ref, &Impl::KeyDownMonitor::ref);
    if (found == impl.keyDownMonitors.end()) continue;
    const auto callback = found->callback;
    // Each key-down monitor gets the flags of the pressed key alone, not of every held key: Left
    // Shift gives shift, a letter gives none.
    if (callback) callback(impl.keyFlags[keycode]);
  }
  // The keysym lookup is skipped when no key-press monitor exists.
  if (impl.keyPressMonitors.empty()) return;
  // The keysym of group 0, level 0, so a monitor matches the key's unshifted symbol whatever
  // modifiers are held.
  const KeySym keysym = XkbKeycodeToKeysym(impl.display, static_cast<KeyCode>(keycode), 0, 0);
  std::vector<MonitorRef> refs;
  for (const auto& monitor : impl.keyPressMonitors) {
    if (monitor.keysym == keysym) refs.push_back(monitor.ref);
  }
  for (MonitorRef ref : refs) {
    const auto found = std::ranges::find(impl.keyPressMonitors, ref, &Impl::KeyPressMonitor::ref);
    if (found == impl.keyPressMonitors.end()) continue;
    const auto callback = found->callback;
    if (callback) callback();
  }
}

void X11HotkeyEventTarget::wakeIfEventsQueued() {
  Impl& impl = *impl_;
  if (!executor_ || impl.wakePosted || impl.display == nullptr) return;
  // QueuedAlready looks only at Xlib's own queue without reading the socket: events pulled in by a
  // sync sit there while the descriptor stays quiet, so the main loop would not process them.
  if (XEventsQueued(impl.display, QueuedAlready) == 0) return;
  impl.wakePosted = true;
  // The task holds a weak reference, so a posted pass neither keeps the target alive nor runs on a
  // destroyed one.
  executor_->post([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->processPendingEvents();
  });
}

}  // namespace quorvane
