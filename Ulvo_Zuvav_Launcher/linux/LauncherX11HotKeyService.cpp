#include "linux/LauncherX11HotKeyService.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "linux/LauncherXcb.hpp"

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

// XKB, the three requests the grabs need, written as the extension's
// protocol encodes them. libxcb speaks the host's byte order to the server and
// fills in each request's major opcode and length; the minor opcode (the
// request's number within the extension) is the second byte.
namespace xkb {

constexpr std::uint8_t kUseExtension = 0;
constexpr std::uint8_t kSelectEvents = 1;
constexpr std::uint8_t kPerClientFlags = 21;
constexpr std::uint16_t kUseCoreKeyboard = 0x0100;
constexpr std::uint32_t kDetectableAutoRepeat = 1u << 0;
// Event kinds (the second byte of every XKB event) and their select masks.
constexpr std::uint8_t kNewKeyboardNotify = 0;
constexpr std::uint8_t kMapNotify = 1;
constexpr std::uint16_t kNewKeyboardNotifyMask = 1u << kNewKeyboardNotify;
constexpr std::uint16_t kMapNotifyMask = 1u << kMapNotify;

struct UseExtension {
  std::uint8_t majorOpcode = 0;
  std::uint8_t minorOpcode = 0;
  std::uint16_t length = 0;
  std::uint16_t wantedMajor = 0;
  std::uint16_t wantedMinor = 0;
};
struct UseExtensionReply {
  std::uint8_t responseType;
  std::uint8_t supported;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t serverMajor;
  std::uint16_t serverMinor;
  std::uint8_t pad[20];
};
struct PerClientFlags {
  std::uint8_t majorOpcode = 0;
  std::uint8_t minorOpcode = 0;
  std::uint16_t length = 0;
  std::uint16_t deviceSpec = 0;
  std::uint16_t pad = 0;
  std::uint32_t change = 0;
  std::uint32_t value = 0;
  std::uint32_t ctrlsToChange = 0;
  std::uint32_t autoCtrls = 0;
  std::uint32_t autoCtrlsValues = 0;
};
// Every event it affects is selected whole (`selectAll`), so no per-event
// details follow the fixed part.
struct SelectEvents {
  std::uint8_t majorOpcode = 0;
  std::uint8_t minorOpcode = 0;
  std::uint16_t length = 0;
  std::uint16_t deviceSpec = 0;
  std::uint16_t affectWhich = 0;
  std::uint16_t clear = 0;
  std::uint16_t selectAll = 0;
  std::uint16_t affectMap = 0;
  std::uint16_t map = 0;
};
static_assert(sizeof(UseExtension) == 8 && sizeof(UseExtensionReply) == 32);
static_assert(sizeof(PerClientFlags) == 28 && sizeof(SelectEvents) == 16);

// Queues one request; its sequence number, 0 when the connection has failed.
// A request with a reply is sent checked, so an error comes back with the
// reply instead of as an event.
template <typename Request>
unsigned send(const LauncherXcb& xcb, xcb_connection_t* connection, std::uint8_t majorOpcode, Request& request,
              bool hasReply) {
  // libxcb writes into the two slots before the request's own.
  std::array<iovec, 3> parts{};
  parts[2] = iovec{&request, sizeof request};
  const xcb_protocol_request_t protocol{
      .count = 1, .ext = nullptr, .opcode = majorOpcode, .isvoid = static_cast<std::uint8_t>(hasReply ? 0 : 1)};
  return xcb.send_request(connection, hasReply ? XCB_REQUEST_CHECKED : 0, &parts[2], &protocol);
}

// Waits for the reply to `sequence`; none on an error or a broken connection.
template <typename Reply>
XcbPointer<Reply> reply(const LauncherXcb& xcb, xcb_connection_t* connection, unsigned sequence) {
  if (sequence == 0) return nullptr;
  xcb_generic_error_t* error = nullptr;
  XcbPointer<Reply> answer(static_cast<Reply*>(xcb.wait_for_reply(connection, sequence, &error)));
  std::free(error);
  return answer;
}

}  // namespace xkb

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

// The core keyboard map: for each keycode from `firstKeyCode` on, `perKeyCode`
// keysyms (every group and level).
struct KeySymbolTable {
  XcbPointer<xcb_get_keyboard_mapping_reply_t> reply;
  xcb_keycode_t firstKeyCode = 0;

  // Every keycode that produces one of `wanted` in some group or level: a key
  // that types space anywhere is a space key as far as the user is concerned.
  // Sorted, without repeats.
  std::vector<xcb_keycode_t> keyCodesOf(const LauncherXcb& xcb, std::initializer_list<xcb_keysym_t> wanted) const {
    const int perKeyCode = reply->keysyms_per_keycode;
    const std::span<const xcb_keysym_t> symbols(xcb.get_keyboard_mapping_keysyms(reply.get()),
                                                static_cast<std::size_t>(xcb.get_keyboard_mapping_keysyms_length(reply.get())));
    std::vector<xcb_keycode_t> keys;
    if (perKeyCode == 0) return keys;
    for (std::size_t index = 0; index < symbols.size(); ++index) {
      if (std::ranges::find(wanted, symbols[index]) == wanted.end()) continue;
      const std::size_t keyCode = firstKeyCode + index / static_cast<std::size_t>(perKeyCode);
      if (keyCode > 255) break;
      if (keys.empty() || keys.back() != keyCode) keys.push_back(static_cast<xcb_keycode_t>(keyCode));
    }
    return keys;
  }
};

// One round trip: the keyboard-map request goes out with the modifier-map
// request, and both replies are in when the second arrives.
std::optional<KeyboardLayout> readKeyboardLayout(const LauncherXcb& xcb, xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb.get_setup(connection);
  const auto keyCount = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  const xcb_get_keyboard_mapping_cookie_t keyboard =
      xcb.get_keyboard_mapping(connection, setup->min_keycode, keyCount);
  const xcb_get_modifier_mapping_cookie_t cookie = xcb.get_modifier_mapping(connection);
  KeySymbolTable symbols{XcbPointer<xcb_get_keyboard_mapping_reply_t>(
                             xcb.get_keyboard_mapping_reply(connection, keyboard, nullptr)),
                         setup->min_keycode};
  XcbPointer<xcb_get_modifier_mapping_reply_t> modifiers(xcb.get_modifier_mapping_reply(connection, cookie, nullptr));
  if (!symbols.reply || !modifiers) return std::nullopt;

  KeyboardLayout layout;
  layout.spaceKeys = symbols.keyCodesOf(xcb, {kSpace});
  const auto superKeys = symbols.keyCodesOf(xcb, {kSuperL, kSuperR});
  const auto altKeys = symbols.keyCodesOf(xcb, {kAltL, kAltR});
  const auto metaKeys = symbols.keyCodesOf(xcb, {kMetaL, kMetaR});
  const auto numLockKeys = symbols.keyCodesOf(xcb, {kNumLock});
  const auto scrollLockKeys = symbols.keyCodesOf(xcb, {kScrollLock});

  std::uint16_t metaMask = 0;
  std::uint16_t numLockMask = 0;
  std::uint16_t scrollLockMask = 0;
  const xcb_keycode_t* map = xcb.get_modifier_mapping_keycodes(modifiers.get());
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
  State(UlvoZuvavMainActor& mainActor, std::optional<std::string> displayName, std::string xcbLibrary)
      : mainActor(mainActor), displayName(std::move(displayName)), xcbLibrary(std::move(xcbLibrary)) {}

  ~State() {
    if (watching) mainActor.unwatch(fd);
    // Safe after a loss too; closing the connection ends its grabs.
    if (connection != nullptr) xcb->disconnect(connection);
  }

  // Loaded once and kept from then on, whatever becomes of the connection:
  // every call below goes through it, up to the disconnect in the destructor.
  bool load() {
    if (xcb) return true;
    auto loaded = LauncherXcb::open(xcbLibrary);
    if (!loaded) {
      connectFailure = "cannot load libxcb: " + loaded.error();
      return false;
    }
    xcb = std::move(*loaded);
    return true;
  }

  bool connect() {
    if (!load()) return false;
    int screenNumber = 0;
    errno = 0;
    connection = xcb->connect(displayName ? displayName->c_str() : nullptr, &screenNumber);
    const int connectErrno = errno;
    if (int code = xcb->connection_has_error(connection); code != 0) {
      connectFailure = describeConnectionError(code, connectErrno);
      return disconnect();
    }
    xcb_screen_iterator_t screens = xcb->setup_roots_iterator(xcb->get_setup(connection));
    for (int skip = 0; skip < screenNumber && screens.rem > 0; ++skip) xcb->screen_next(&screens);
    if (screens.rem == 0) {
      connectFailure = "the display has no such screen";
      return disconnect();
    }
    root = screens.data->root;
    fd = xcb->get_file_descriptor(connection);
    // The launcher spawns applications; the X connection is not theirs.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    // With detectable autorepeat the server sends a held key's repeats as
    // presses without releases in between, which is what lets a press of a
    // key already down be recognised as a repeat. A server without XKB would
    // make each repeat a press of its own.
    enableXkb();

    auto read = readKeyboardLayout(*xcb, connection);
    if (!read || xcb->connection_has_error(connection) != 0) {
      connectFailure = "cannot read the keyboard map";
      return disconnect();
    }
    connectFailure.clear();
    layout = std::move(*read);

    mainActor.watchReadable(fd, [this] { dispatchEvents(); });
    watching = true;
    // The round trips above may have read events ahead of the first wake-up.
    collectReadAhead();
    return true;
  }

  // Turns detectable autorepeat on and asks for XKB's keyboard-map events,
  // when the server has XKB. One round trip after the extension query.
  void enableXkb() {
    static constexpr char kName[] = "XKEYBOARD";
    XcbPointer<xcb_query_extension_reply_t> extension(xcb->query_extension_reply(
        connection, xcb->query_extension(connection, sizeof kName - 1, kName), nullptr));
    if (!extension || extension->present == 0) return;
    const std::uint8_t major = extension->major_opcode;

    xkb::UseExtension use{.minorOpcode = xkb::kUseExtension, .wantedMajor = 1, .wantedMinor = 0};
    const unsigned useSequence = xkb::send(*xcb, connection, major, use, true);
    xkb::PerClientFlags flags{.minorOpcode = xkb::kPerClientFlags,
                              .deviceSpec = xkb::kUseCoreKeyboard,
                              .change = xkb::kDetectableAutoRepeat,
                              .value = xkb::kDetectableAutoRepeat};
    const unsigned flagsSequence = xkb::send(*xcb, connection, major, flags, true);
    // An XKB-aware client hears of keyboard changes made through XKB only
    // by XKB's own events, not by the core MappingNotify.
    constexpr std::uint16_t kMapEvents = xkb::kNewKeyboardNotifyMask | xkb::kMapNotifyMask;
    constexpr std::uint16_t kAllMapParts = 0xff;
    xkb::SelectEvents select{.minorOpcode = xkb::kSelectEvents,
                             .deviceSpec = xkb::kUseCoreKeyboard,
                             .affectWhich = kMapEvents,
                             .selectAll = kMapEvents,
                             .affectMap = kAllMapParts,
                             .map = kAllMapParts};
    xkb::send(*xcb, connection, major, select, false);

    const auto used = xkb::reply<xkb::UseExtensionReply>(*xcb, connection, useSequence);
    xkb::reply<xcb_generic_reply_t>(*xcb, connection, flagsSequence);
    if (used && used->supported != 0) xkbEventBase = extension->first_event;
  }

  // Always false, for connect()'s failure paths.
  // libxcb says only which kind of failure; for a failed socket or connect
  // the system's reason is still in errno.
  std::string describeConnectionError(int code, int error) const {
    switch (code) {
      case XCB_CONN_ERROR:
        return error != 0 ? std::string("cannot connect: ") + std::strerror(error) : "cannot connect";
      case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return std::string("cannot connect: ") + std::strerror(ENOMEM);
      case XCB_CONN_CLOSED_PARSE_ERR: {
        const char* named = displayName ? displayName->c_str() : std::getenv("DISPLAY");
        if (named == nullptr || named[0] == '\0') return "no display is named";
        return "the display name \"" + std::string(named) + "\" cannot be parsed";
      }
      case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the display has no such screen";
      default:
        return "the connection failed (libxcb error " + std::to_string(code) + ")";
    }
  }

  bool disconnect() {
    xcb->disconnect(connection);
    connection = nullptr;
    fd = -1;
    xkbEventBase = -1;
    return false;
  }

  bool connected() const { return connection != nullptr && xcb->connection_has_error(connection) == 0; }

  // After any request that waited for a reply: libxcb may have read events
  // that the descriptor will never announce again.
  void collectReadAhead() {
    if (!connected()) return;
    while (xcb_generic_event_t* event = xcb->poll_for_queued_event(connection)) readAhead.emplace_back(event);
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
          event.reset(xcb->poll_for_event(connection));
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
          if (kind == xkb::kMapNotify || kind == xkb::kNewKeyboardNotify) mappingChanged = true;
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
        xcb->get_input_focus_reply(connection, xcb->get_input_focus(connection), nullptr));
  }

  void ungrabAll(const std::vector<Grab>& grabs) {
    for (const Grab& each : grabs) xcb->ungrab_key(connection, each.keyCode, root, each.modifiers);
  }

  LauncherBindResult bind(UlvoZuvavShortcutChord wanted) {
    // Whatever was held goes first; its ungrabs travel with the new grabs.
    releaseGrabs();
    const std::optional<std::uint16_t> wantedMask = chordMask(layout, wanted);
    if (!wantedMask || layout.spaceKeys.empty()) {
      sync();
      tellProblem(std::string(chordText(wanted)) + " cannot be grabbed: this X keyboard map has no " +
                  (layout.spaceKeys.empty() ? "space key" : layout.superMask == 0 ? "Super modifier" : "Alt modifier") +
                  "; map one, or " + wayOut(wanted));
      return LauncherBindResult::failed;
    }
    const std::vector<Grab> wantedGrabs = grabsFor(layout, *wantedMask);
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(wantedGrabs.size());
    for (const Grab& each : wantedGrabs) {
      cookies.push_back(xcb->grab_key_checked(connection, 0, root, each.modifiers, each.keyCode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    // The first check waits for the server; the rest are answered by then.
    bool refused = false;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (XcbPointer<xcb_generic_error_t> error{xcb->request_check(connection, cookie)}) refused = true;
    }
    if (!connected()) return LauncherBindResult::failed;
    if (refused) {
      // All or nothing: the refusal may have come after several successes.
      // Ungrabbing a combination another client holds leaves theirs alone.
      ungrabAll(wantedGrabs);
      sync();
      tellProblem(std::string(chordText(wanted)) +
                  " is held by another program on this X display; free it there, or " + wayOut(wanted));
      return LauncherBindResult::failed;
    }
    chord = wanted;
    mask = wantedMask;
    grabs = wantedGrabs;
    return LauncherBindResult::bound;
  }

  static std::string_view chordText(UlvoZuvavShortcutChord chord) {
    return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Super+Alt+Space" : "Super+Shift+Space";
  }
  // The other chord, which the user can switch to without freeing this one.
  static std::string wayOut(UlvoZuvavShortcutChord chord) {
    return chord == UlvoZuvavShortcutChord::optionCommandSpace
               ? "choose Super+Shift+Space: ulvo-zuvav-control set-shortcut shift-command-space"
               : "choose Super+Alt+Space: ulvo-zuvav-control set-shortcut option-command-space";
  }
  // Why a bind is about to answer `failed`, for the owner to log and show.
  void tellProblem(const std::string& problem) {
    if (events.bindingChanged) events.bindingChanged({false, {}, problem});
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
    auto fresh = readKeyboardLayout(*xcb, connection);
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
      xcb->grab_key(connection, 0, root, each.modifiers, each.keyCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    xcb->flush(connection);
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
      self->reportLoss("X display connection lost");
    });
  }

  // Once for the life of the service: the display is not coming back to
  // this process. Called on the main actor's thread: from a task when the
  // connection broke, and from start() itself when there was none to make,
  // so that the cause is told before anything that follows from it.
  void reportLoss(const std::string& reason) {
    if (lossReported) return;
    lossReported = true;
    if (events.connectionLost) events.connectionLost(reason);
  }

  UlvoZuvavMainActor& mainActor;
  const std::optional<std::string> displayName;
  const std::string xcbLibrary;
  // First, so that it goes last: nothing of the connection outlives it.
  std::shared_ptr<const LauncherXcb> xcb;
  xcb_connection_t* connection = nullptr;
  // Why the last connect() failed; empty once connected.
  std::string connectFailure;
  xcb_window_t root = 0;
  int fd = -1;
  int xkbEventBase = -1;
  bool watching = false;
  bool lossNoticed = false;
  bool lossReported = false;
  bool mappingChanged = false;
  bool dispatchPosted = false;

  Events events;

  KeyboardLayout layout;
  std::optional<UlvoZuvavShortcutChord> chord;  // bound
  std::optional<std::uint16_t> mask;            // the bound chord's; none while the server lacks a modifier
  std::vector<Grab> grabs;                      // sorted
  std::deque<XcbPointer<xcb_generic_event_t>> readAhead;
  std::bitset<256> keysDown;
};

LauncherX11HotKeyService::LauncherX11HotKeyService(UlvoZuvavMainActor& mainActor,
                                                   std::optional<std::string> displayName, std::string xcbLibrary)
    : state_(std::make_shared<State>(mainActor, std::move(displayName), std::move(xcbLibrary))) {
  // At once, as a linked library would be: the loader needs a descriptor for
  // it, and the launcher makes this service before it opens its own, so a
  // process short of descriptors runs short in its own steps, not here. A
  // failure is tried again, and reported, by start().
  (void)state_->load();
}

LauncherX11HotKeyService::~LauncherX11HotKeyService() = default;

bool LauncherX11HotKeyService::start(Events events) {
  State& state = *state_;
  state.events = std::move(events);
  if (state.connection == nullptr) {
    // Tried again on each start: a display that was not there may be now.
    if (!state.connect()) {
      state.reportLoss("X display unavailable (" + state.connectFailure + ")");
      return false;
    }
  } else if (!state.connected()) {
    state.noticeLoss();
    return false;
  }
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

const std::string& LauncherX11HotKeyService::connectFailure() const { return state_->connectFailure; }
