#include "linux/LauncherX11HotKeyService.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

namespace {

struct Grab {
  KeyCode keyCode;
  unsigned modifiers;
  auto operator<=>(const Grab&) const = default;
};

// What the server's keyboard and modifier maps say, reduced to what the grabs
// depend on. Compared whole after a mapping change: equal means no re-grab.
struct KeyboardLayout {
  std::vector<KeyCode> spaceKeys;
  unsigned superMask = 0;
  unsigned altMask = 0;
  std::vector<unsigned> lockMasks;  // distinct, non-zero
  bool operator==(const KeyboardLayout&) const = default;

  unsigned allLocks() const {
    unsigned all = 0;
    for (unsigned mask : lockMasks) all |= mask;
    return all;
  }
};

KeyboardLayout readKeyboardLayout(Display* display) {
  KeyboardLayout layout;
  int minKeyCode = 0;
  int maxKeyCode = 0;
  XDisplayKeycodes(display, &minKeyCode, &maxKeyCode);
  int symbolsPerKey = 0;
  KeySym* symbols =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minKeyCode), maxKeyCode - minKeyCode + 1, &symbolsPerKey);
  if (symbols == nullptr) return layout;
  auto produces = [&](int keyCode, auto&& matches) {
    if (keyCode < minKeyCode || keyCode > maxKeyCode) return false;
    const KeySym* row = symbols + static_cast<std::ptrdiff_t>(keyCode - minKeyCode) * symbolsPerKey;
    return std::any_of(row, row + symbolsPerKey, matches);
  };

  // Any column counts: a key that types space in some group or level is a
  // space key as far as the user is concerned.
  for (int keyCode = minKeyCode; keyCode <= maxKeyCode; ++keyCode) {
    if (produces(keyCode, [](KeySym symbol) { return symbol == XK_space; })) {
      layout.spaceKeys.push_back(static_cast<KeyCode>(keyCode));
    }
  }

  // Shift, Lock and Control have fixed places; Super, Alt and the other locks
  // live in whichever of Mod1..Mod5 the map puts them.
  unsigned metaMask = 0;
  unsigned numLockMask = 0;
  unsigned scrollLockMask = 0;
  if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
    for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
      const unsigned mask = 1u << index;
      for (int slot = 0; slot < modifiers->max_keypermod; ++slot) {
        const int keyCode = modifiers->modifiermap[index * modifiers->max_keypermod + slot];
        if (keyCode == 0) continue;
        auto holds = [&](KeySym a, KeySym b) {
          return produces(keyCode, [=](KeySym symbol) { return symbol == a || symbol == b; });
        };
        if (layout.superMask == 0 && holds(XK_Super_L, XK_Super_R)) layout.superMask = mask;
        if (layout.altMask == 0 && holds(XK_Alt_L, XK_Alt_R)) layout.altMask = mask;
        if (metaMask == 0 && holds(XK_Meta_L, XK_Meta_R)) metaMask = mask;
        if (numLockMask == 0 && holds(XK_Num_Lock, XK_Num_Lock)) numLockMask = mask;
        if (scrollLockMask == 0 && holds(XK_Scroll_Lock, XK_Scroll_Lock)) scrollLockMask = mask;
      }
    }
    XFreeModifiermap(modifiers);
  }
  if (layout.altMask == 0) layout.altMask = metaMask;
  XFree(symbols);

  for (unsigned mask : {static_cast<unsigned>(LockMask), numLockMask, scrollLockMask}) {
    if (mask != 0 && std::ranges::find(layout.lockMasks, mask) == layout.lockMasks.end()) {
      layout.lockMasks.push_back(mask);
    }
  }
  return layout;
}

// The X modifier mask of a chord in the launcher's vocabulary, or none when
// the chord is outside it or the server lacks one of its modifiers.
std::optional<unsigned> chordMask(const KeyboardLayout& layout, std::uint32_t modifiers) {
  constexpr std::uint32_t known = kLauncherCmdKey | kLauncherShiftKey | kLauncherOptionKey;
  if ((modifiers & ~known) != 0) return std::nullopt;
  unsigned mask = 0;
  if ((modifiers & kLauncherShiftKey) != 0) mask |= ShiftMask;
  if ((modifiers & kLauncherCmdKey) != 0) {
    if (layout.superMask == 0) return std::nullopt;
    mask |= layout.superMask;
  }
  if ((modifiers & kLauncherOptionKey) != 0) {
    if (layout.altMask == 0) return std::nullopt;
    mask |= layout.altMask;
  }
  return mask;
}

// Every keycode of space under the chord's mask plus each combination of the
// lock masks the chord does not itself use.
std::vector<Grab> grabsFor(const KeyboardLayout& layout, unsigned mask) {
  std::vector<unsigned> locks;
  for (unsigned lock : layout.lockMasks) {
    if ((lock & mask) == 0) locks.push_back(lock);
  }
  std::vector<Grab> grabs;
  for (KeyCode keyCode : layout.spaceKeys) {
    for (unsigned combination = 0; combination < (1u << locks.size()); ++combination) {
      unsigned modifiers = mask;
      for (std::size_t bit = 0; bit < locks.size(); ++bit) {
        if ((combination & (1u << bit)) != 0) modifiers |= locks[bit];
      }
      grabs.push_back(Grab{keyCode, modifiers});
    }
  }
  return grabs;
}

// Collects the X errors of one display between construction and finish().
// Xlib's error handler is process-wide and its default ends the process, so
// every request that the server may refuse runs inside one of these.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    previous_ = activeTrap_;
    activeTrap_ = this;
    previousHandler_ = XSetErrorHandler(&ErrorTrap::handle);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap() { finish(); }

  // Waits until the server has answered everything sent so far.
  void finish() {
    if (finished_) return;
    finished_ = true;
    XSync(display_, False);
    XSetErrorHandler(previousHandler_);
    activeTrap_ = previous_;
  }

  bool badAccess() const { return badAccess_; }
  bool otherError() const { return otherError_; }

 private:
  static int handle(Display* display, XErrorEvent* error) {
    for (ErrorTrap* trap = activeTrap_; trap != nullptr; trap = trap->previous_) {
      if (trap->display_ != display) continue;
      (error->error_code == BadAccess ? trap->badAccess_ : trap->otherError_) = true;
      return 0;
    }
    ErrorTrap* outermost = activeTrap_;
    while (outermost != nullptr && outermost->previous_ != nullptr) outermost = outermost->previous_;
    XErrorHandler next = outermost != nullptr ? outermost->previousHandler_ : nullptr;
    return next != nullptr ? next(display, error) : 0;
  }

  static thread_local ErrorTrap* activeTrap_;
  Display* display_;
  ErrorTrap* previous_ = nullptr;
  XErrorHandler previousHandler_ = nullptr;
  bool finished_ = false;
  bool badAccess_ = false;
  bool otherError_ = false;
};

thread_local ErrorTrap* ErrorTrap::activeTrap_ = nullptr;

int ignoreIOError(Display*) { return 0; }

}  // namespace

struct LauncherX11HotKeyService::State : std::enable_shared_from_this<State> {
  struct Registration {
    std::uint32_t modifiers;       // the launcher's vocabulary, kept for re-grabs
    std::optional<unsigned> mask;  // none while the server lacks a modifier
    std::vector<Grab> grabs;
  };

  State(UlvoZuvavMainActor& mainActor, std::optional<std::string> displayName)
      : mainActor(mainActor), displayName(std::move(displayName)) {}

  ~State() {
    if (watching) mainActor.unwatch(fd);
    // Safe after a loss too: libX11 skips the round trips of a broken display.
    if (display != nullptr) XCloseDisplay(display);
  }

  LauncherStatus connect() {
    display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
    if (display == nullptr) return kNoDisplay;
    fd = ConnectionNumber(display);
    // The launcher spawns applications; the X connection is not theirs.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    static std::once_flag silenced;
    std::call_once(silenced, [] { XSetIOErrorHandler(&ignoreIOError); });
    XSetIOErrorExitHandler(display, &State::onIOErrorExit, this);

    // With detectable autorepeat the server sends repeated presses without
    // releases in between, which is what lets a press of a key already down
    // be recognised as a repeat. Every XKB server supports it; a server
    // without XKB would make each repeat a press of its own.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    // Without XKB map events selected, an XKB-aware client is not sent the
    // core MappingNotify for keyboard changes made through XKB.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkbEventBase, &errorBase, &major, &minor)) xkbEventBase = -1;

    layout = readKeyboardLayout(display);
    if (lost) return kNoDisplay;

    mainActor.watchReadable(fd, [this] { dispatchEvents(); });
    watching = true;
    // The round trips above may have read events ahead of the first wake-up.
    scheduleDispatchIfQueued();
    return kLauncherNoErr;
  }

  // libX11 calls this instead of exit() when the connection breaks; only
  // record it here, Xlib is in the middle of a call on this display.
  static void onIOErrorExit(Display*, void* self) { static_cast<State*>(self)->lost = true; }

  // After any call that may have broken the connection.
  void noticeLoss() {
    if (!lost || lossNoticed) return;
    lossNoticed = true;
    if (watching) {
      mainActor.unwatch(fd);
      watching = false;
    }
    keysDown.reset();
    mainActor.post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->onDisplayLost) self->onDisplayLost();
    });
  }

  bool connected() const { return display != nullptr && !lost; }

  void scheduleDispatchIfQueued() {
    if (!connected() || dispatchPosted || XEventsQueued(display, QueuedAlready) == 0) return;
    dispatchPosted = true;
    mainActor.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->dispatchPosted = false;
        self->dispatchEvents();
      }
    });
  }

  // Never blocks: XPending reads only what has arrived.
  void dispatchEvents() {
    while (connected()) {
      while (connected() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (!connected() || !mappingChanged) break;
      // Once per batch, however many notifications the change produced.
      mappingChanged = false;
      regrabForNewLayout();
    }
    noticeLoss();
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case KeyPress:
        handlePress(event.xkey);
        return;
      case KeyRelease:
        handleRelease(event.xkey);
        return;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
          mappingChanged = true;
        }
        return;
      default:
        if (xkbEventBase >= 0 && event.type == xkbEventBase) {
          const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
          if (xkb.xkb_type == XkbMapNotify || xkb.xkb_type == XkbNewKeyboardNotify) mappingChanged = true;
        }
        return;
    }
  }

  void handlePress(const XKeyEvent& key) {
    if (key.keycode >= keysDown.size()) return;
    if (keysDown.test(key.keycode)) return;  // autorepeat
    keysDown.set(key.keycode);

    const unsigned locks = layout.allLocks();
    const bool matches = std::ranges::any_of(registrations, [&](const auto& entry) {
      const Registration& registration = entry.second;
      if (!registration.mask) return false;
      // A lock bit the chord itself uses is not a lock for this chord.
      const unsigned modifiers = key.state & 0xFF & ~(locks & ~*registration.mask);
      return modifiers == *registration.mask &&
             std::ranges::any_of(registration.grabs, [&](const Grab& grab) { return grab.keyCode == key.keycode; });
    });
    if (matches && callback != nullptr) callback(userData);
  }

  void handleRelease(const XKeyEvent& key) {
    if (key.keycode < keysDown.size()) keysDown.reset(key.keycode);
  }

  // Whether another registration than `except` already holds this grab.
  bool heldByOthers(const Grab& grab, LauncherHotKeyRef except) const {
    return std::ranges::any_of(registrations, [&](const auto& entry) {
      return entry.first != except && std::ranges::binary_search(entry.second.grabs, grab);
    });
  }

  LauncherStatus registerChord(std::uint32_t keyCode, std::uint32_t modifiers, LauncherHotKeyRef* out) {
    if (keyCode != kLauncherKeyCodeSpace) return kUnsupportedChord;
    const std::optional<unsigned> mask = chordMask(layout, modifiers);
    if (!mask || layout.spaceKeys.empty()) return kUnsupportedChord;

    std::vector<Grab> grabs = grabsFor(layout, *mask);
    std::ranges::sort(grabs);
    std::vector<Grab> fresh;
    for (const Grab& grab : grabs) {
      if (!heldByOthers(grab, 0)) fresh.push_back(grab);
    }

    ErrorTrap trap(display);
    grabAll(fresh);
    trap.finish();
    if (lost) return kNoDisplay;
    if (trap.badAccess() || trap.otherError()) {
      // All or nothing: the refusal may have come after several successes.
      ungrabAll(fresh);
      XSync(display, False);
      return lost ? kNoDisplay : trap.badAccess() ? kChordHeldElsewhere : kGrabFailed;
    }

    const LauncherHotKeyRef ref = nextRef++;
    registrations.emplace(ref, Registration{modifiers, mask, std::move(grabs)});
    *out = ref;
    return kLauncherNoErr;
  }

  LauncherStatus unregisterChord(LauncherHotKeyRef ref) {
    auto found = registrations.find(ref);
    if (found == registrations.end()) return kUnknownHotKey;
    std::vector<Grab> released;
    for (const Grab& grab : found->second.grabs) {
      if (!heldByOthers(grab, ref)) released.push_back(grab);
    }
    registrations.erase(found);
    // A lost connection took every grab with it.
    if (!connected()) return kLauncherNoErr;

    ungrabAll(released);
    // Its release will go to whoever has the focus now.
    for (const Grab& grab : released) keysDown.reset(grab.keyCode);
    XSync(display, False);
    return kLauncherNoErr;
  }

  void regrabForNewLayout() {
    KeyboardLayout fresh = readKeyboardLayout(display);
    if (!connected() || fresh == layout) return;
    layout = std::move(fresh);
    // Whatever is down was pressed under the old map.
    keysDown.reset();

    std::set<Grab> before;
    std::set<Grab> after;
    for (auto& [ref, registration] : registrations) {
      before.insert(registration.grabs.begin(), registration.grabs.end());
      registration.mask = chordMask(layout, registration.modifiers);
      registration.grabs = registration.mask ? grabsFor(layout, *registration.mask) : std::vector<Grab>{};
      std::ranges::sort(registration.grabs);
      after.insert(registration.grabs.begin(), registration.grabs.end());
    }
    std::vector<Grab> dropped;
    std::vector<Grab> added;
    std::ranges::set_difference(before, after, std::back_inserter(dropped));
    std::ranges::set_difference(after, before, std::back_inserter(added));
    if (dropped.empty() && added.empty()) return;

    ErrorTrap trap(display);
    ungrabAll(dropped);
    grabAll(added);
    trap.finish();
  }

  void grabAll(const std::vector<Grab>& grabs) {
    const Window root = DefaultRootWindow(display);
    for (const Grab& each : grabs) {
      XGrabKey(display, each.keyCode, each.modifiers, root, False, GrabModeAsync, GrabModeAsync);
    }
  }

  void ungrabAll(const std::vector<Grab>& grabs) {
    const Window root = DefaultRootWindow(display);
    for (const Grab& each : grabs) XUngrabKey(display, each.keyCode, each.modifiers, root);
  }

  UlvoZuvavMainActor& mainActor;
  const std::optional<std::string> displayName;
  Display* display = nullptr;
  int fd = -1;
  int xkbEventBase = -1;
  bool watching = false;
  bool lost = false;
  bool lossNoticed = false;
  bool mappingChanged = false;
  bool dispatchPosted = false;

  LauncherHotKeyCallback callback = nullptr;
  void* userData = nullptr;
  std::function<void()> onDisplayLost;

  KeyboardLayout layout;
  std::map<LauncherHotKeyRef, Registration> registrations;
  LauncherHotKeyRef nextRef = 1;
  std::bitset<256> keysDown;
};

LauncherX11HotKeyService::LauncherX11HotKeyService(UlvoZuvavMainActor& mainActor,
                                                   std::optional<std::string> displayName)
    : state_(std::make_shared<State>(mainActor, std::move(displayName))) {}

LauncherX11HotKeyService::~LauncherX11HotKeyService() = default;

LauncherStatus LauncherX11HotKeyService::installEventHandler(LauncherHotKeyCallback callback, void* userData,
                                                             LauncherEventHandlerRef* out) {
  State& state = *state_;
  if (state.lost) return kNoDisplay;
  if (state.display == nullptr) {
    const LauncherStatus status = state.connect();
    if (status != kLauncherNoErr) {
      // Never installed, so there is nothing for the owner to hear about.
      state.lossNoticed = state.lost;
      return status;
    }
  }
  state.callback = callback;
  state.userData = userData;
  *out = reinterpret_cast<LauncherEventHandlerRef>(state_.get());
  return kLauncherNoErr;
}

LauncherStatus LauncherX11HotKeyService::registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                             LauncherHotKeyID, std::uint32_t, LauncherHotKeyRef* out) {
  State& state = *state_;
  *out = 0;
  if (state.lost) return kNoDisplay;
  if (state.display == nullptr) return kNotInstalled;
  const LauncherStatus status = state.registerChord(keyCode, modifiers, out);
  state.scheduleDispatchIfQueued();
  state.noticeLoss();
  return status;
}

LauncherStatus LauncherX11HotKeyService::unregisterEventHotKey(LauncherHotKeyRef ref) {
  State& state = *state_;
  const LauncherStatus status = state.unregisterChord(ref);
  state.scheduleDispatchIfQueued();
  state.noticeLoss();
  return status;
}

void LauncherX11HotKeyService::setDisplayLostHandler(std::function<void()> handler) {
  state_->onDisplayLost = std::move(handler);
}
