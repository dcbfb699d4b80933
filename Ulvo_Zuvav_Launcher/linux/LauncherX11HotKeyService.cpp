#include "linux/LauncherX11HotKeyService.hpp"

#include <fcntl.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a member `explicit`, a C++ keyword; renamed for this
// one include (only the layout of the struct matters, not the name).
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

namespace {

// The keysyms the grabs depend on (their values are fixed by the protocol).
constexpr xcb_keysym_t kSpace = 0x0020;
constexpr xcb_keysym_t kSuperL = 0xffeb;
constexpr xcb_keysym_t kSuperR = 0xffec;
constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kAltR = 0xffea;
constexpr xcb_keysym_t kMetaL = 0xffe7;
constexpr xcb_keysym_t kMetaR = 0xffe8;
constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr xcb_keysym_t kScrollLock = 0xff14;

// Indexes of the modifier map: Shift, Lock and Control have fixed places,
// every other modifier lives in whichever of Mod1..Mod5 the map puts it.
constexpr int kMod1Index = 3;
constexpr int kMod5Index = 7;

// libxcb hands out replies, events and errors allocated with malloc.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using XcbPointer = std::unique_ptr<T, FreeDeleter>;

struct Grab {
  xcb_keycode_t keyCode;
  std::uint16_t modifiers;
  auto operator<=>(const Grab&) const = default;
};

// What the server's keyboard and modifier maps say, reduced to what the grabs
// depend on. Compared whole after a mapping change: equal means no re-grab.
struct KeyboardLayout {
  std::vector<xcb_keycode_t> spaceKeys;
  std::uint16_t superMask = 0;
  std::uint16_t altMask = 0;
  std::vector<std::uint16_t> lockMasks;  // distinct, non-zero
  bool operator==(const KeyboardLayout&) const = default;

  std::uint16_t allLocks() const {
    std::uint16_t all = 0;
    for (std::uint16_t mask : lockMasks) all |= mask;
    return all;
  }
};

// Every keycode that produces `symbol` in some group or level: a key that
// types space anywhere is a space key as far as the user is concerned.
std::vector<xcb_keycode_t> keyCodesOf(xcb_key_symbols_t* symbols, std::initializer_list<xcb_keysym_t> wanted) {
  std::vector<xcb_keycode_t> keys;
  for (xcb_keysym_t symbol : wanted) {
    XcbPointer<xcb_keycode_t> list(xcb_key_symbols_get_keycode(symbols, symbol));
    for (const xcb_keycode_t* key = list.get(); key != nullptr && *key != XCB_NO_SYMBOL; ++key) keys.push_back(*key);
  }
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// One round trip: the keyboard-map request goes out with the modifier-map
// request, and both replies are in when the second arrives.
std::optional<KeyboardLayout> readKeyboardLayout(xcb_connection_t* connection) {
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  if (symbols == nullptr) return std::nullopt;
  const xcb_get_modifier_mapping_cookie_t cookie = xcb_get_modifier_mapping(connection);
  XcbPointer<xcb_get_modifier_mapping_reply_t> modifiers(xcb_get_modifier_mapping_reply(connection, cookie, nullptr));

  KeyboardLayout layout;
  layout.spaceKeys = keyCodesOf(symbols, {kSpace});
  const auto superKeys = keyCodesOf(symbols, {kSuperL, kSuperR});
  const auto altKeys = keyCodesOf(symbols, {kAltL, kAltR});
  const auto metaKeys = keyCodesOf(symbols, {kMetaL, kMetaR});
  const auto numLockKeys = keyCodesOf(symbols, {kNumLock});
  const auto scrollLockKeys = keyCodesOf(symbols, {kScrollLock});
  xcb_key_symbols_free(symbols);
  if (!modifiers) return std::nullopt;

  std::uint16_t metaMask = 0;
  std::uint16_t numLockMask = 0;
  std::uint16_t scrollLockMask = 0;
  const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(modifiers.get());
  const int perModifier = modifiers->keycodes_per_modifier;
  for (int index = kMod1Index; index <= kMod5Index; ++index) {
    const auto mask = static_cast<std::uint16_t>(1u << index);
    for (int slot = 0; slot < perModifier; ++slot) {
      const xcb_keycode_t key = map[index * perModifier + slot];
      if (key == 0) continue;
      auto holds = [key](const std::vector<xcb_keycode_t>& keys) { return std::ranges::binary_search(keys, key); };
      if (layout.superMask == 0 && holds(superKeys)) layout.superMask = mask;
      if (layout.altMask == 0 && holds(altKeys)) layout.altMask = mask;
      if (metaMask == 0 && holds(metaKeys)) metaMask = mask;
      if (numLockMask == 0 && holds(numLockKeys)) numLockMask = mask;
      if (scrollLockMask == 0 && holds(scrollLockKeys)) scrollLockMask = mask;
    }
  }
  if (layout.altMask == 0) layout.altMask = metaMask;

  for (std::uint16_t mask : {static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK), numLockMask, scrollLockMask}) {
    if (mask != 0 && std::ranges::find(layout.lockMasks, mask) == layout.lockMasks.end()) {
      layout.lockMasks.push_back(mask);
    }
  }
  return layout;
}

// The X modifier mask of a chord, or none when the server lacks one of its
// modifiers.
std::optional<std::uint16_t> chordMask(const KeyboardLayout& layout, UlvoZuvavShortcutChord chord) {
  if (layout.superMask == 0) return std::nullopt;
  switch (chord) {
    case UlvoZuvavShortcutChord::shiftCommandSpace:
      return static_cast<std::uint16_t>(layout.superMask | XCB_MOD_MASK_SHIFT);
    case UlvoZuvavShortcutChord::optionCommandSpace:
      if (layout.altMask == 0) return std::nullopt;
      return static_cast<std::uint16_t>(layout.superMask | layout.altMask);
  }
  return std::nullopt;
}

// Every keycode of space under the chord's mask plus each combination of the
// lock masks the chord does not itself use; sorted.
std::vector<Grab> grabsFor(const KeyboardLayout& layout, std::uint16_t mask) {
  std::vector<std::uint16_t> locks;
  for (std::uint16_t lock : layout.lockMasks) {
    if ((lock & mask) == 0) locks.push_back(lock);
  }
  std::vector<Grab> grabs;
  for (xcb_keycode_t keyCode : layout.spaceKeys) {
    for (unsigned combination = 0; combination < (1u << locks.size()); ++combination) {
      std::uint16_t modifiers = mask;
      for (std::size_t bit = 0; bit < locks.size(); ++bit) {
        if ((combination & (1u << bit)) != 0) modifiers |= locks[bit];
      }
      grabs.push_back(Grab{keyCode, modifiers});
    }
  }
  std::ranges::sort(grabs);
  return grabs;
}

}  // namespace

struct LauncherX11HotKeyService::State : std::enable_shared_from_this<State> {
  State(UlvoZuvavMainActor& mainActor, std::optional<std::string> displayName)
      : mainActor(mainActor), displayName(std::move(displayName)) {}

  ~State() {
    if (watching) mainActor.unwatch(fd);
    // Safe after a loss too; closing the connection ends its grabs.
    if (connection != nullptr) xcb_disconnect(connection);
  }

  bool connect() {
    int screenNumber = 0;
    connection = xcb_connect(displayName ? displayName->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) return disconnect();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int skip = 0; skip < screenNumber && screens.rem > 0; ++skip) xcb_screen_next(&screens);
    if (screens.rem == 0) return disconnect();
    root = screens.data->root;
    fd = xcb_get_file_descriptor(connection);
    // The launcher spawns applications; the X connection is not theirs.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    // With detectable autorepeat the server sends a held key's repeats as
    // presses without releases in between, which is what lets a press of a
    // key already down be recognised as a repeat. A server without XKB would
    // make each repeat a press of its own.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (xkb != nullptr && xkb->present != 0) {
      const auto use = xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
      const auto flags = xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
                                                  XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                                  XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
      // An XKB-aware client hears of keyboard changes made through XKB only
      // by XKB's own events, not by the core MappingNotify.
      constexpr std::uint16_t kMapEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      constexpr std::uint16_t kAllMapParts = 0xff;
      const xcb_xkb_select_events_details_t details{};
      xcb_xkb_select_events_aux(connection, XCB_XKB_ID_USE_CORE_KBD, kMapEvents, 0, kMapEvents, kAllMapParts,
                                kAllMapParts, &details);
      XcbPointer<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(connection, use, nullptr));
      XcbPointer<xcb_xkb_per_client_flags_reply_t> set(xcb_xkb_per_client_flags_reply(connection, flags, nullptr));
      if (used && used->supported != 0) xkbEventBase = xkb->first_event;
    }

    auto read = readKeyboardLayout(connection);
    if (!read || xcb_connection_has_error(connection) != 0) return disconnect();
    layout = std::move(*read);

    mainActor.watchReadable(fd, [this] { dispatchEvents(); });
    watching = true;
    // The round trips above may have read events ahead of the first wake-up.
    collectReadAhead();
    return true;
  }

  // Always false, for connect()'s failure paths.
  bool disconnect() {
    xcb_disconnect(connection);
    connection = nullptr;
    fd = -1;
    xkbEventBase = -1;
    return false;
  }

  bool connected() const { return connection != nullptr && xcb_connection_has_error(connection) == 0; }

  // After any request that waited for a reply: libxcb may have read events
  // that the descriptor will never announce again.
  void collectReadAhead() {
    if (!connected()) return;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) readAhead.emplace_back(event);
    if (readAhead.empty() || dispatchPosted) return;
    dispatchPosted = true;
    mainActor.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->dispatchPosted = false;
        self->dispatchEvents();
      }
    });
  }

  // Never blocks: xcb_poll_for_event reads only what has arrived.
  void dispatchEvents() {
    while (connected()) {
      while (connected()) {
        XcbPointer<xcb_generic_event_t> event;
        if (!readAhead.empty()) {
          event = std::move(readAhead.front());
          readAhead.pop_front();
        } else {
          event.reset(xcb_poll_for_event(connection));
        }
        if (!event) break;
        handle(*event);
      }
      if (!connected() || !mappingChanged) break;
      // Once per batch, however many notifications the change produced; the
      // round trip may read more events, so the loop runs again.
      mappingChanged = false;
      regrabForNewLayout();
    }
    noticeLoss();
  }

  void handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    switch (type) {
      case XCB_KEY_PRESS:
        handlePress(reinterpret_cast<const xcb_key_press_event_t&>(event));
        return;
      case XCB_KEY_RELEASE:
        keysDown.reset(reinterpret_cast<const xcb_key_release_event_t&>(event).detail);
        return;
      case XCB_MAPPING_NOTIFY: {
        const auto request = reinterpret_cast<const xcb_mapping_notify_event_t&>(event).request;
        if (request == XCB_MAPPING_KEYBOARD || request == XCB_MAPPING_MODIFIER) mappingChanged = true;
        return;
      }
      default:
        // XKB's events share one code and carry their kind in the second byte.
        if (xkbEventBase >= 0 && type == xkbEventBase) {
          const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(&event)[1];
          if (kind == XCB_XKB_MAP_NOTIFY || kind == XCB_XKB_NEW_KEYBOARD_NOTIFY) mappingChanged = true;
        }
        // Errors of requests nobody waits for (a re-grab another client
        // refused) land here too and change nothing.
        return;
    }
  }

  void handlePress(const xcb_key_press_event_t& key) {
    if (keysDown.test(key.detail)) return;  // autorepeat
    keysDown.set(key.detail);
    if (!mask || !std::ranges::binary_search(layout.spaceKeys, key.detail)) return;
    // A lock bit the chord itself uses is not a lock for this chord.
    const auto modifiers = static_cast<std::uint16_t>(key.state & 0xff & ~(layout.allLocks() & ~*mask));
    if (modifiers == *mask && events.pressed) events.pressed();
  }

  // Waits until the server has processed everything sent so far.
  void sync() {
    XcbPointer<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }

  void ungrabAll(const std::vector<Grab>& grabs) {
    for (const Grab& each : grabs) xcb_ungrab_key(connection, each.keyCode, root, each.modifiers);
  }

  LauncherBindResult bind(UlvoZuvavShortcutChord wanted) {
    // Whatever was held goes first; its ungrabs travel with the new grabs.
    releaseGrabs();
    const std::optional<std::uint16_t> wantedMask = chordMask(layout, wanted);
    if (!wantedMask || layout.spaceKeys.empty()) {
      sync();
      return LauncherBindResult::failed;
    }
    const std::vector<Grab> wantedGrabs = grabsFor(layout, *wantedMask);
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(wantedGrabs.size());
    for (const Grab& each : wantedGrabs) {
      cookies.push_back(xcb_grab_key_checked(connection, 0, root, each.modifiers, each.keyCode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    // The first check waits for the server; the rest are answered by then.
    bool refused = false;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (XcbPointer<xcb_generic_error_t> error{xcb_request_check(connection, cookie)}) refused = true;
    }
    if (!connected()) return LauncherBindResult::failed;
    if (refused) {
      // All or nothing: the refusal may have come after several successes.
      // Ungrabbing a combination another client holds leaves theirs alone.
      ungrabAll(wantedGrabs);
      sync();
      return LauncherBindResult::failed;
    }
    chord = wanted;
    mask = wantedMask;
    grabs = wantedGrabs;
    return LauncherBindResult::bound;
  }

  // Sends the ungrabs of what is held, without waiting.
  void releaseGrabs() {
    ungrabAll(grabs);
    // Their releases will go to whoever has the focus now.
    for (const Grab& each : grabs) keysDown.reset(each.keyCode);
    grabs.clear();
    chord.reset();
    mask.reset();
  }

  void regrabForNewLayout() {
    auto fresh = readKeyboardLayout(connection);
    if (!fresh || !connected() || *fresh == layout) return;
    layout = std::move(*fresh);
    // Whatever is down was pressed under the old map.
    keysDown.reset();
    if (!chord) return;

    mask = chordMask(layout, *chord);
    std::vector<Grab> wanted = mask && !layout.spaceKeys.empty() ? grabsFor(layout, *mask) : std::vector<Grab>{};
    std::vector<Grab> dropped;
    std::vector<Grab> added;
    std::ranges::set_difference(grabs, wanted, std::back_inserter(dropped));
    std::ranges::set_difference(wanted, grabs, std::back_inserter(added));
    ungrabAll(dropped);
    // Unchecked: a refusal arrives as an error event and is dropped there.
    for (const Grab& each : added) {
      xcb_grab_key(connection, 0, root, each.modifiers, each.keyCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    xcb_flush(connection);
    grabs = std::move(wanted);
  }

  // After any call that may have found the connection broken.
  void noticeLoss() {
    if (connection == nullptr || connected() || lossNoticed) return;
    lossNoticed = true;
    if (watching) {
      mainActor.unwatch(fd);
      watching = false;
    }
    const bool wasBound = chord.has_value();
    chord.reset();
    mask.reset();
    grabs.clear();
    readAhead.clear();
    keysDown.reset();
    mainActor.post([weak = weak_from_this(), wasBound] {
      auto self = weak.lock();
      if (!self) return;
      if (wasBound && self->events.bindingChanged) self->events.bindingChanged(LauncherHotKeyBinding{});
      self->reportProblem(DisplayProblem::lost);
    });
  }

  // Once for the life of the service, from the loop.
  void reportProblem(DisplayProblem problem) {
    if (problemReported) return;
    problemReported = true;
    mainActor.post([weak = weak_from_this(), problem] {
      if (auto self = weak.lock(); self && self->onUnavailable) self->onUnavailable(problem);
    });
  }

  UlvoZuvavMainActor& mainActor;
  const std::optional<std::string> displayName;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int fd = -1;
  int xkbEventBase = -1;
  bool watching = false;
  bool lossNoticed = false;
  bool problemReported = false;
  bool mappingChanged = false;
  bool dispatchPosted = false;

  Events events;
  std::function<void(DisplayProblem)> onUnavailable;

  KeyboardLayout layout;
  std::optional<UlvoZuvavShortcutChord> chord;  // bound
  std::optional<std::uint16_t> mask;            // the bound chord's; none while the server lacks a modifier
  std::vector<Grab> grabs;                      // sorted
  std::deque<XcbPointer<xcb_generic_event_t>> readAhead;
  std::bitset<256> keysDown;
};

LauncherX11HotKeyService::LauncherX11HotKeyService(UlvoZuvavMainActor& mainActor,
                                                   std::optional<std::string> displayName)
    : state_(std::make_shared<State>(mainActor, std::move(displayName))) {}

LauncherX11HotKeyService::~LauncherX11HotKeyService() = default;

bool LauncherX11HotKeyService::start(Events events) {
  State& state = *state_;
  if (state.connection == nullptr) {
    // Tried again on each start: a display that was not there may be now.
    if (!state.connect()) {
      state.reportProblem(DisplayProblem::unreachable);
      return false;
    }
  } else if (!state.connected()) {
    state.noticeLoss();
    return false;
  }
  state.events = std::move(events);
  return true;
}

LauncherBindResult LauncherX11HotKeyService::bind(UlvoZuvavShortcutChord chord) {
  State& state = *state_;
  if (!state.connected()) {
    state.noticeLoss();
    return LauncherBindResult::failed;
  }
  const LauncherBindResult result = state.bind(chord);
  state.collectReadAhead();
  state.noticeLoss();
  // A connection lost during the bind holds nothing.
  return state.connected() ? result : LauncherBindResult::failed;
}

bool LauncherX11HotKeyService::release() {
  State& state = *state_;
  if (!state.chord) return true;
  if (!state.connected()) {
    // A lost connection took every grab with it.
    state.noticeLoss();
    state.releaseGrabs();
    return true;
  }
  state.releaseGrabs();
  state.sync();
  state.collectReadAhead();
  state.noticeLoss();
  return true;
}

void LauncherX11HotKeyService::setDisplayUnavailableHandler(std::function<void(DisplayProblem)> handler) {
  state_->onUnavailable = std::move(handler);
}
