#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// The hot-key seam on X11: passive key grabs on the root window of one private
// Xlib connection, whose events are dispatched from the main actor's loop.
//
// Vocabulary: key code 49 is the keysym space, on every keycode that produces
// it; cmdKey is Super, shiftKey is Shift, optionKey is Alt. The Super and Alt
// masks, and the NumLock and ScrollLock masks, are read from the server's
// modifier map. Each chord is grabbed once for every combination of the lock
// masks (NumLock, CapsLock, ScrollLock), so a lit lock never hides a press.
//
// Guarantees:
// - Exactly one callback per physical press of a registered chord: holding the
//   chord (autorepeat) does not call it again until the key is released. This
//   rests on XKB's detectable autorepeat, which every XKB server offers.
// - A registration is all or nothing: when any of its grabs is refused
//   (another client holds that combination) every grab it made is released.
// - Keyboard or modifier remapping re-grabs the registered chords; a
//   combination refused by another client at that point is left out silently.
// - Losing the server never ends the process: the descriptor is unwatched,
//   the display-lost handler runs once (from a main-actor task), every later
//   registration fails with kNoDisplay and releasing an old one succeeds.
//   To keep Xlib from printing its own "connection broken" line, the first
//   installation replaces Xlib's process-wide I/O error handler with a silent
//   one; the handler decides nothing since libX11 1.8 (exiting is per display).
// - Calls that make a round trip to the server (register, unregister) may read
//   events ahead; those are dispatched by a task posted to the main actor, so
//   nothing waits for the next readable wake-up.
//
// Not thread-safe: every member function, and the destructor, runs on the main
// actor's thread. The callback is called there too, from the loop.
class LauncherX11HotKeyService final : public LauncherHotKeyService {
 public:
  // Non-zero statuses, beside kLauncherNoErr.
  // No connection: none given ($DISPLAY unset), it failed, or it was lost.
  static constexpr LauncherStatus kNoDisplay = -1;
  // registerEventHotKey before a successful installEventHandler.
  static constexpr LauncherStatus kNotInstalled = -2;
  // A key code or modifier outside the vocabulary above, or the server has no
  // Super (or Alt) modifier, or no keycode produces space.
  static constexpr LauncherStatus kUnsupportedChord = -3;
  // Another client holds one of the chord's combinations (BadAccess).
  static constexpr LauncherStatus kChordHeldElsewhere = -4;
  // The server refused a grab for another reason.
  static constexpr LauncherStatus kGrabFailed = -5;
  // unregisterEventHotKey with a reference this service never returned, or
  // one already released.
  static constexpr LauncherStatus kUnknownHotKey = -6;

  // Opens no connection yet: installEventHandler does. `displayName` overrides
  // $DISPLAY (tests use private servers); production passes nothing.
  explicit LauncherX11HotKeyService(UlvoZuvavMainActor& mainActor,
                                    std::optional<std::string> displayName = std::nullopt);
  // Closes the connection, which ends every grab with it.
  ~LauncherX11HotKeyService() override;

  LauncherX11HotKeyService(const LauncherX11HotKeyService&) = delete;
  LauncherX11HotKeyService& operator=(const LauncherX11HotKeyService&) = delete;

  // Connects (first call only), enables detectable autorepeat and starts
  // watching the connection on the main actor. A later call replaces the
  // callback; there is only ever one listener.
  LauncherStatus installEventHandler(LauncherHotKeyCallback callback, void* userData,
                                     LauncherEventHandlerRef* out) override;
  // `id` and `options` are accepted and not used: one callback serves all.
  LauncherStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, LauncherHotKeyID id,
                                     std::uint32_t options, LauncherHotKeyRef* out) override;
  // Returns once the server has processed the release, so another client can
  // grab the chord as soon as the caller reports it free.
  LauncherStatus unregisterEventHotKey(LauncherHotKeyRef ref) override;

  // Called at most once, on the main actor, when the connection breaks after
  // installation. The owner logs it; the service logs nothing.
  void setDisplayLostHandler(std::function<void()> handler);

 private:
  struct State;
  // Shared so that tasks posted to the main actor can tell it is gone.
  std::shared_ptr<State> state_;
};
