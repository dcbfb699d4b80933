#include "linux/LauncherX11HotKeyService.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's declarations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
// clang-format on
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "launcher/support/Xvfb.hpp"

namespace {

using Chord = UlvoZuvavShortcutChord;
constexpr Chord kShiftCommand = Chord::shiftCommandSpace;
constexpr Chord kOptionCommand = Chord::optionCommandSpace;
// Only stops a test whose event never comes; nothing is measured against it.
constexpr auto kSafetyTimeout = std::chrono::seconds(60);

// Another program on the same server: presses keys through XTEST, grabs keys
// and changes the keyboard map.
class XClient {
 public:
  explicit XClient(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {}
  ~XClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  KeyCode keyCode(KeySym symbol) const { return XKeysymToKeycode(display_, symbol); }

  // Holds `modifiers` down in order, strikes `key`, then releases everything.
  // The events have reached the server on return.
  void press(const std::vector<KeySym>& modifiers, KeyCode key) {
    hold(modifiers, key);
    release(modifiers, key);
  }
  void press(const std::vector<KeySym>& modifiers) { press(modifiers, keyCode(XK_space)); }
  void hold(const std::vector<KeySym>& modifiers, KeyCode key) {
    for (KeySym modifier : modifiers) XTestFakeKeyEvent(display_, keyCode(modifier), True, CurrentTime);
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XSync(display_, False);
  }
  void release(const std::vector<KeySym>& modifiers, KeyCode key) {
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
      XTestFakeKeyEvent(display_, keyCode(*modifier), False, CurrentTime);
    }
    XSync(display_, False);
  }

  // Strikes a lock key, switching its lock on or off.
  void toggle(KeySym lock) { press({}, keyCode(lock)); }

  unsigned lockedModifiers() const {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

  // The modifier bit the server's map gives `symbol`'s key.
  unsigned maskOf(KeySym symbol) const {
    const KeyCode key = keyCode(symbol);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned mask = 0;
    for (int index = 0; index < 8 && mask == 0; ++index) {
      for (int slot = 0; slot < map->max_keypermod; ++slot) {
        if (map->modifiermap[index * map->max_keypermod + slot] == key) mask = 1u << index;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  // Grabs every (key, modifiers) pair on the root window; false when the
  // server refused any of them because another client holds it.
  bool grab(const std::vector<std::pair<KeyCode, unsigned>>& combinations) {
    refused_ = false;
    XSync(display_, False);
    XErrorHandler previous = XSetErrorHandler(&XClient::recordRefusal);
    for (auto [key, modifiers] : combinations) {
      XGrabKey(display_, key, modifiers, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !refused_;
  }
  void ungrabAll() {
    XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  static int recordRefusal(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;

  Display* display_;
};

// Watches, through the RECORD extension, every key event the server delivers
// to any client: the proof that it really repeated a held key.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& displayName)
      : control_(XOpenDisplay(displayName.c_str())), data_(XOpenDisplay(displayName.c_str())) {
    if (control_ == nullptr || data_ == nullptr) return;
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0 ||
        !XRecordEnableContextAsync(data_, context_, &KeyRecorder::intercept, reinterpret_cast<XPointer>(this))) {
      return;
    }
    enabled_ = waitFor([this] { return started_; });
  }
  ~KeyRecorder() {
    if (context_ != 0) {
      XRecordDisableContext(control_, context_);
      XRecordFreeContext(control_, context_);
      XSync(control_, False);
    }
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  bool enabled() const { return enabled_; }

  // Waits until the server has delivered `count` presses of `key`.
  bool awaitPresses(KeyCode key, int count) {
    return waitFor([&] { return presses_[key] >= count; });
  }

 private:
  template <typename Done>
  bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
    XRecordProcessReplies(data_);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd entry{ConnectionNumber(data_), POLLIN, 0};
      poll(&entry, 1, 1000);
      XRecordProcessReplies(data_);
    }
    return true;
  }

  static void intercept(XPointer self, XRecordInterceptData* data) {
    auto* recorder = reinterpret_cast<KeyRecorder*>(self);
    if (data->category == XRecordStartOfData) recorder->started_ = true;
    if (data->category == XRecordFromServer && data->data != nullptr && data->data[0] == KeyPress) {
      ++recorder->presses_[data->data[1]];
    }
    XRecordFreeData(data);
  }

  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  bool enabled_ = false;
  bool started_ = false;
  std::array<int, 256> presses_{};
};

class LauncherX11HotKeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    xvfb_.emplace(std::move(*server));
    actor_ = makeUlvoZuvavEpollMainActor();
    service_ = std::make_unique<LauncherX11HotKeyService>(*actor_, xvfb_->displayName());
    keyboard_ = std::make_unique<XClient>(xvfb_->displayName());
    ASSERT_NE(keyboard_->display(), nullptr);
    ASSERT_TRUE(service_->start(events()));
    EXPECT_EQ(service_->backEndName(), "X11");
  }

  void TearDown() override {
    // Clients first: the server must still be there when they say goodbye.
    keyboard_.reset();
    service_.reset();
  }

  LauncherHotKeyService::Events events() {
    LauncherHotKeyService::Events events;
    events.pressed = [this] {
      EXPECT_TRUE(actor_->isMainThread());
      if (++presses_ == awaited_) actor_->stop();
    };
    events.bindingChanged = [this](const LauncherHotKeyBinding& binding) { bindings_.push_back(binding); };
    events.connectionLost = [this](const std::string& reason) {
      EXPECT_TRUE(actor_->isMainThread());
      losses_.push_back(reason);
      actor_->stop();
    };
    return events;
  }

  void bind(Chord chord) {
    ASSERT_EQ(service_->bind(chord), LauncherBindResult::bound);
    bound_ = chord;
  }
  void release() {
    ASSERT_TRUE(service_->release());
    bound_.reset();
  }

  // Runs the main actor until `count` presses have been delivered through
  // the X connection's readable callback.
  void awaitPresses(int count) {
    awaited_ = count;
    if (presses_ >= count) return;
    ASSERT_TRUE(runLoop()) << "only " << presses_ << " of " << count << " presses arrived";
  }

  // Dispatches everything the server sent so far, so a count checked after it
  // is final. A bind is a round trip on the service's connection: all events
  // sent before its reply are read by it, and the service dispatches what it
  // read ahead in a task posted before ours. Binding the same chord again
  // changes nothing the test looks at.
  void settle() {
    awaited_ = -1;
    if (bound_) {
      ASSERT_EQ(service_->bind(*bound_), LauncherBindResult::bound);
    } else {
      ASSERT_EQ(service_->bind(kShiftCommand), LauncherBindResult::bound);
      ASSERT_TRUE(service_->release());
    }
    actor_->post([this] { actor_->stop(); });
    ASSERT_TRUE(runLoop());
  }

  // Runs the loop until something stops it; the helper thread only stops a
  // loop that would otherwise wait forever.
  bool runLoop() {
    const unsigned generation = ++generation_;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> timedOut = false;
    std::thread guard([&] {
      std::unique_lock lock(mutex);
      if (!finished.wait_for(lock, kSafetyTimeout, [&] { return done; })) {
        timedOut = true;
        actor_->post([this, generation] {
          if (generation == generation_) actor_->stop();
        });
      }
    });
    actor_->run();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
    guard.join();
    return !timedOut;
  }

  std::optional<Xvfb> xvfb_;
  std::unique_ptr<UlvoZuvavMainActor> actor_;
  std::unique_ptr<LauncherX11HotKeyService> service_;
  std::unique_ptr<XClient> keyboard_;
  std::optional<Chord> bound_;
  std::vector<LauncherHotKeyBinding> bindings_;
  std::vector<std::string> losses_;
  int presses_ = 0;
  int awaited_ = -1;
  unsigned generation_ = 0;
};

TEST_F(LauncherX11HotKeyServiceTest, FiresForTheBoundChordOnly) {
  struct Case {
    const char* name;
    Chord bound;
    std::vector<KeySym> held;
    int presses;
  };
  const Case cases[] = {
      {"shift-command, Super+Shift+Space", kShiftCommand, {XK_Super_L, XK_Shift_L}, 1},
      {"shift-command, right-hand Shift+Super+Space", kShiftCommand, {XK_Shift_R, XK_Super_R}, 1},
      {"option-command, Alt+Super+Space", kOptionCommand, {XK_Alt_L, XK_Super_L}, 1},
      {"shift-command, Alt+Super+Space", kShiftCommand, {XK_Alt_L, XK_Super_L}, 0},
      {"option-command, Super+Shift+Space", kOptionCommand, {XK_Super_L, XK_Shift_L}, 0},
      {"shift-command, Super+Space", kShiftCommand, {XK_Super_L}, 0},
      {"shift-command, Control+Super+Shift+Space", kShiftCommand, {XK_Control_L, XK_Super_L, XK_Shift_L}, 0},
      {"shift-command, Super+Shift+Alt+Space", kShiftCommand, {XK_Super_L, XK_Shift_L, XK_Alt_L}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presses_ = 0;
    bind(c.bound);
    keyboard_->press(c.held);
    if (c.presses > 0) awaitPresses(c.presses);
    settle();
    EXPECT_EQ(presses_, c.presses);
    release();
  }
  EXPECT_TRUE(bindings_.empty()) << "a grab answers at once, never later";
}

TEST_F(LauncherX11HotKeyServiceTest, LitLocksDoNotHideThePress) {
  struct Case {
    const char* name;
    std::vector<KeySym> locks;
  };
  const Case cases[] = {
      {"NumLock", {XK_Num_Lock}},
      {"CapsLock", {XK_Caps_Lock}},
      {"NumLock and CapsLock", {XK_Num_Lock, XK_Caps_Lock}},
  };
  bind(kShiftCommand);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presses_ = 0;
    for (KeySym lock : c.locks) keyboard_->toggle(lock);
    for (KeySym lock : c.locks) ASSERT_NE(keyboard_->lockedModifiers() & keyboard_->maskOf(lock), 0u);
    keyboard_->press({XK_Super_L, XK_Shift_L});
    awaitPresses(1);
    settle();
    EXPECT_EQ(presses_, 1);
    for (KeySym lock : c.locks) keyboard_->toggle(lock);
    ASSERT_EQ(keyboard_->lockedModifiers(), 0u);
  }
}

TEST_F(LauncherX11HotKeyServiceTest, HoldingTheChordIsOnePress) {
  bind(kShiftCommand);
  // Repeats start soon and come often, so that a short hold has several.
  ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard_->display(), XkbUseCoreKbd, 50, 20));
  KeyRecorder recorder(xvfb_->displayName());
  ASSERT_TRUE(recorder.enabled());

  const KeyCode space = keyboard_->keyCode(XK_space);
  keyboard_->hold({XK_Super_L, XK_Shift_L}, space);
  ASSERT_TRUE(recorder.awaitPresses(space, 4)) << "the server did not repeat the held key";
  keyboard_->release({XK_Super_L, XK_Shift_L}, space);
  // The next physical press counts again: the release was seen.
  keyboard_->press({XK_Super_L, XK_Shift_L});
  awaitPresses(2);
  settle();
  EXPECT_EQ(presses_, 2);
}

TEST_F(LauncherX11HotKeyServiceTest, ChordHeldByAnotherClientIsRefusedAndLeavesNoGrab) {
  const KeyCode space = keyboard_->keyCode(XK_space);
  const unsigned chord = keyboard_->maskOf(XK_Super_L) | ShiftMask;
  const unsigned numLock = keyboard_->maskOf(XK_Num_Lock);
  ASSERT_NE(numLock, 0u);
  const std::vector<std::pair<KeyCode, unsigned>> everyCombination = {
      {space, chord}, {space, chord | numLock}, {space, chord | LockMask}, {space, chord | numLock | LockMask}};

  struct Case {
    const char* name;
    unsigned held;  // the locks of the one combination the other client holds
  };
  const Case cases[] = {
      {"plain chord", 0},
      {"chord with NumLock", numLock},
      {"chord with NumLock and CapsLock", numLock | LockMask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XClient holder(xvfb_->displayName());
    ASSERT_TRUE(holder.grab({{space, chord | c.held}}));

    const auto reportsBefore = bindings_.size();
    EXPECT_EQ(service_->bind(kShiftCommand), LauncherBindResult::failed);
    // Said before the answer, so the owner can log it and show it: the
    // chord, that another program holds it, and the ways out.
    ASSERT_EQ(bindings_.size(), reportsBefore + 1);
    EXPECT_FALSE(bindings_.back().isBound);
    EXPECT_EQ(bindings_.back().problem,
              "Super+Shift+Space is held by another program on this X display; free it there, or choose "
              "Super+Alt+Space: ulvo-zuvav-control set-shortcut option-command-space");

    // Had any of the grabs made before the refusal survived, a third client
    // could not take the whole set.
    holder.ungrabAll();
    XClient third(xvfb_->displayName());
    EXPECT_TRUE(third.grab(everyCombination));
    third.ungrabAll();
  }

  presses_ = 0;
  bind(kShiftCommand);
  keyboard_->press({XK_Super_L, XK_Shift_L});
  awaitPresses(1);
}

TEST_F(LauncherX11HotKeyServiceTest, ReleaseStopsFiringAndFreesTheChord) {
  bind(kShiftCommand);
  keyboard_->press({XK_Super_L, XK_Shift_L});
  awaitPresses(1);

  release();
  // Released by the time release() returns: the peer may grab it at once.
  const KeyCode space = keyboard_->keyCode(XK_space);
  XClient other(xvfb_->displayName());
  EXPECT_TRUE(other.grab({{space, keyboard_->maskOf(XK_Super_L) | ShiftMask}}));
  other.ungrabAll();

  keyboard_->press({XK_Super_L, XK_Shift_L});
  settle();
  EXPECT_EQ(presses_, 1);
  EXPECT_TRUE(service_->release()) << "nothing bound is released too";
}

TEST_F(LauncherX11HotKeyServiceTest, BindingAgainReplacesTheChord) {
  const KeyCode space = keyboard_->keyCode(XK_space);
  const unsigned superMask = keyboard_->maskOf(XK_Super_L);
  const unsigned shiftChord = superMask | ShiftMask;
  const unsigned optionChord = superMask | keyboard_->maskOf(XK_Alt_L);

  bind(kShiftCommand);
  bind(kOptionCommand);
  keyboard_->press({XK_Super_L, XK_Shift_L});
  keyboard_->press({XK_Alt_L, XK_Super_L});
  awaitPresses(1);
  settle();
  EXPECT_EQ(presses_, 1) << "only the new chord fires";
  {
    XClient other(xvfb_->displayName());
    EXPECT_TRUE(other.grab({{space, shiftChord}})) << "the old chord is free";
    EXPECT_FALSE(other.grab({{space, optionChord}}));
    other.ungrabAll();
  }

  // A bind that is refused holds nothing afterwards, not even the old chord.
  XClient holder(xvfb_->displayName());
  ASSERT_TRUE(holder.grab({{space, shiftChord}}));
  EXPECT_EQ(service_->bind(kShiftCommand), LauncherBindResult::failed);
  bound_.reset();
  holder.ungrabAll();
  XClient third(xvfb_->displayName());
  EXPECT_TRUE(third.grab({{space, optionChord}, {space, shiftChord}}));
  third.ungrabAll();
}

// A keycode the server's map leaves without any symbol.
KeyCode spareKeyCode(Display* display) {
  int minKeyCode = 0;
  int maxKeyCode = 0;
  XDisplayKeycodes(display, &minKeyCode, &maxKeyCode);
  int perKey = 0;
  KeySym* symbols =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minKeyCode), maxKeyCode - minKeyCode + 1, &perKey);
  KeyCode spare = 0;
  for (int key = maxKeyCode; key >= minKeyCode && spare == 0; --key) {
    const KeySym* row = symbols + (key - minKeyCode) * perKey;
    if (std::all_of(row, row + perKey, [](KeySym symbol) { return symbol == NoSymbol; })) {
      spare = static_cast<KeyCode>(key);
    }
  }
  XFree(symbols);
  return spare;
}

TEST_F(LauncherX11HotKeyServiceTest, KeepsWorkingAcrossMappingChanges) {
  const KeyCode space = keyboard_->keyCode(XK_space);
  const KeyCode spare = spareKeyCode(keyboard_->display());
  ASSERT_NE(spare, 0);
  struct Case {
    const char* name;
    std::function<void(Display*)> remap;
    std::vector<KeyCode> spaceKeys;  // every one must fire afterwards
    unsigned superMask;              // where the change put Super
  };
  // Applied one after the other: each change stays in force for the next.
  const Case cases[] = {
      {"space added to a spare keycode",
       [&](Display* display) {
         KeySym symbols[] = {XK_space, XK_space};
         XChangeKeyboardMapping(display, spare, 2, symbols, 1);
       },
       {space, spare},
       Mod4Mask},
      {"Super moved to a modifier of its own",
       [](Display* display) {
         XModifierKeymap* map = XGetModifierMapping(display);
         for (KeySym super : {XK_Super_L, XK_Super_R}) {
           const KeyCode key = XKeysymToKeycode(display, super);
           for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
             map = XDeleteModifiermapEntry(map, key, index);
           }
           map = XInsertModifiermapEntry(map, key, Mod3MapIndex);
         }
         EXPECT_EQ(XSetModifierMapping(display, map), MappingSuccess);
         XFreeModifiermap(map);
       },
       {space, spare},
       Mod3Mask},
      // What setxkbmap does. The server tells an XKB client of a new keymap
      // only through XKB's own events: the core MappingNotify is not sent.
      // The fresh map has nothing on the spare keycode and Super on Mod4
      // again, so grabs left from before would miss the chord.
      {"a whole keymap loaded through XKB",
       [](Display* display) {
         char keycodes[] = "evdev";
         char types[] = "complete";
         char compat[] = "complete";
         char symbols[] = "pc+us+inet(evdev)";
         XkbComponentNamesRec names{};
         names.keycodes = keycodes;
         names.types = types;
         names.compat = compat;
         names.symbols = symbols;
         XkbDescPtr loaded = XkbGetKeyboardByName(display, XkbUseCoreKbd, &names, XkbGBN_AllComponentsMask,
                                                  XkbGBN_AllComponentsMask, True);
         ASSERT_NE(loaded, nullptr);
         XkbFreeKeyboard(loaded, XkbAllComponentsMask, True);
       },
       {space},
       Mod4Mask},
  };
  bind(kShiftCommand);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presses_ = 0;
    c.remap(keyboard_->display());
    XSync(keyboard_->display(), False);
    ASSERT_EQ(keyboard_->maskOf(XK_Super_L), c.superMask);
    // The service has seen the change and grabbed again before the presses.
    settle();
    for (KeyCode key : c.spaceKeys) keyboard_->press({XK_Super_L, XK_Shift_L}, key);
    const int expected = static_cast<int>(c.spaceKeys.size());
    awaitPresses(expected);
    settle();
    EXPECT_EQ(presses_, expected);
    if (std::ranges::find(c.spaceKeys, spare) == c.spaceKeys.end()) {
      // Nothing types space there any more, so the chord on it is no press.
      keyboard_->press({XK_Super_L, XK_Shift_L}, spare);
      settle();
      EXPECT_EQ(presses_, expected);
    }
  }
}

TEST_F(LauncherX11HotKeyServiceTest, LosingTheServerEndsTheBindingAndIsReportedOnce) {
  bind(kShiftCommand);

  keyboard_.reset();
  xvfb_->stop();
  ASSERT_TRUE(runLoop());
  ASSERT_EQ(losses_, std::vector<std::string>{"X display connection lost"});
  ASSERT_EQ(bindings_.size(), 1u);
  EXPECT_FALSE(bindings_[0].isBound);

  EXPECT_EQ(service_->bind(kShiftCommand), LauncherBindResult::failed);
  EXPECT_TRUE(service_->release());
  EXPECT_FALSE(service_->start(events()));

  // The loop still serves its other work, and nothing reports the loss again.
  bool served = false;
  actor_->post([&] {
    served = true;
    actor_->stop();
  });
  ASSERT_TRUE(runLoop());
  EXPECT_TRUE(served);
  EXPECT_EQ(losses_.size(), 1u);
  EXPECT_EQ(bindings_.size(), 1u);
  service_.reset();
}

// Events that keep the reasons of the losses reported.
LauncherHotKeyService::Events recordingLosses(std::vector<std::string>& losses) {
  LauncherHotKeyService::Events events;
  events.connectionLost = [&losses](const std::string& reason) { losses.push_back(reason); };
  return events;
}

// After a start that failed: a second start fails too, binding fails,
// releasing succeeds, and the loss was told once, by the failed start
// itself, before it returned: the cause comes before anything that follows.
void expectStaysUnstartedAndReportedOnce(LauncherX11HotKeyService& service, UlvoZuvavMainActor& actor,
                                         std::vector<std::string>& losses, const std::string& reason) {
  EXPECT_EQ(losses, std::vector<std::string>{reason}) << "told during start()";
  EXPECT_FALSE(service.start(recordingLosses(losses))) << "tried again";
  EXPECT_EQ(service.bind(kShiftCommand), LauncherBindResult::failed);
  EXPECT_TRUE(service.release());
  bool served = false;
  actor.post([&] {
    served = true;
    actor.stop();
  });
  actor.run();
  EXPECT_TRUE(served);
  EXPECT_EQ(losses, std::vector<std::string>{reason}) << "once";
}

TEST(LauncherX11HotKeyServiceWithoutDisplay, StartFailsAndSaysSoOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> displayName;
    const char* why;  // the connection failure, as the loss names it; "" for the system's words
  };
  const Case cases[] = {
      {"no DISPLAY in the environment", std::nullopt, "no display is named"},
      {"a display nobody serves", ":65000", ""},
      {"a malformed display name", "not-a-display", "the display name \"not-a-display\" cannot be parsed"},
  };
  const char* saved = getenv("DISPLAY");
  const std::optional<std::string> savedDisplay = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("DISPLAY");

  auto actor = makeUlvoZuvavEpollMainActor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherX11HotKeyService service(*actor, c.displayName);
    std::vector<std::string> losses;
    EXPECT_EQ(service.bind(kShiftCommand), LauncherBindResult::failed) << "before start";
    EXPECT_FALSE(service.start(recordingLosses(losses)));
    if (*c.why != '\0') {
      EXPECT_EQ(service.connectFailure(), c.why);
    }
    EXPECT_THAT(service.connectFailure(), ::testing::Not(::testing::IsEmpty()));
    expectStaysUnstartedAndReportedOnce(service, *actor, losses,
                                        "X display unavailable (" + service.connectFailure() + ")");
  }
  if (savedDisplay) setenv("DISPLAY", savedDisplay->c_str(), 1);
}

// libxcb is loaded when the service is made. Without it (or with a library
// that lacks its functions) start() fails as it does without a display, on
// a display that is there, and says why.
TEST(LauncherX11HotKeyServiceWithoutLibxcb, StartFailsAndSaysWhyOnce) {
  struct Case {
    const char* name;
    const char* library;
    const char* reason;
  };
  const Case cases[] = {
      {"a library without libxcb's functions", "libc.so.6", "undefined symbol: xcb_connect"},
      {"no such library", "libulvo-zuvav-no-such-xcb.so.1", "libulvo-zuvav-no-such-xcb.so.1"},
  };
  auto server = Xvfb::start();
  ASSERT_TRUE(server) << server.error();
  auto actor = makeUlvoZuvavEpollMainActor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherX11HotKeyService service(*actor, server->displayName(), c.library);
    std::vector<std::string> losses;
    EXPECT_FALSE(service.start(recordingLosses(losses)));
    EXPECT_THAT(service.connectFailure(), ::testing::StartsWith("cannot load libxcb: "));
    EXPECT_THAT(service.connectFailure(), ::testing::HasSubstr(c.reason));
    expectStaysUnstartedAndReportedOnce(service, *actor, losses,
                                        "X display unavailable (" + service.connectFailure() + ")");
  }
  // The same display serves a service that loads the real library.
  LauncherX11HotKeyService service(*actor, server->displayName());
  EXPECT_TRUE(service.start({}));
  EXPECT_EQ(service.connectFailure(), "");
  EXPECT_EQ(service.bind(kShiftCommand), LauncherBindResult::bound);
}

}  // namespace
