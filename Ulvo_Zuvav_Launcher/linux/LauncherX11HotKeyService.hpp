#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// The hot-key seam on X11: passive key grabs on the root window of one private
// XCB connection, whose events are read from the main actor's loop when the
// connection's descriptor turns readable. Nothing runs while nothing happens.
//
// Chords: shiftCommandSpace is Super+Shift+Space, optionCommandSpace is
// Super+Alt+Space, on every keycode that produces the space keysym. The Super
// and Alt masks, and the NumLock and ScrollLock masks, are read from the
// server's modifier map. A chord is grabbed once for every combination of the
// lock masks (NumLock, CapsLock, ScrollLock), so a lit lock never hides a press.
//
// Guarantees:
// - Exactly one `pressed` per physical press of the bound chord: holding it
//   (autorepeat) is not a new press until the key is released. This rests on
//   XKB's detectable autorepeat, which every XKB server offers.
// - bind() answers at once (bound or failed), never pending, and is all or
//   nothing: when any grab is refused (another client holds that combination)
//   every grab it made is released before it returns. Before answering
//   failed it reports, through bindingChanged, an unbound binding whose
//   problem names the chord, why (another program holds it, the keyboard map
//   lacks a modifier) and the way out.
// - release() returns once the server has processed the release, so another
//   client can grab the chord as soon as the caller reports it free.
// - Keyboard or modifier remapping re-grabs the bound chord; a combination
//   refused by another client at that point is left out silently.
// - Requests that wait for a reply (bind, release, reading the keyboard map)
//   let libxcb read events ahead; those are handled by a task posted to the
//   main actor, so none waits for the next readable wake-up.
// - Losing the server ends the binding: the descriptor is unwatched, and
//   from a main-actor task `bindingChanged` reports it unbound (when
//   something was bound) and `connectionLost` is called ("X display
//   connection lost"). A start() that finds no display to connect to calls
//   `connectionLost` itself before it returns false ("X display unavailable
//   (<why>)"), so the cause is heard first. Either is said once for the life
//   of the service. After that start() and bind() fail and release()
//   succeeds. The connection is not opened again: the owner decides what a
//   launcher without its display does.
//
// Not thread-safe: every member function, and the destructor, runs on the main
// actor's thread. The events are called there too, from the loop.
class LauncherX11HotKeyService final : public LauncherHotKeyService {
 public:
  // Loads libxcb (see LauncherXcb.hpp) but opens no connection yet: start()
  // does. `displayName` overrides $DISPLAY and `xcbLibrary` names the library
  // to load (tests use private servers and broken libraries); production
  // passes neither. A library that cannot be loaded fails start() as an
  // unreachable display does, with connectFailure() saying why.
  explicit LauncherX11HotKeyService(UlvoZuvavMainActor& mainActor,
                                    std::optional<std::string> displayName = std::nullopt,
                                    std::string xcbLibrary = "libxcb.so.1");
  // Closes the connection, which ends every grab with it.
  ~LauncherX11HotKeyService() override;

  LauncherX11HotKeyService(const LauncherX11HotKeyService&) = delete;
  LauncherX11HotKeyService& operator=(const LauncherX11HotKeyService&) = delete;

  std::string_view backEndName() const override { return "X11"; }
  // Connects (first call only), enables detectable autorepeat, asks for
  // keyboard-map changes and starts watching the connection.
  bool start(Events events) override;
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override;
  bool release() override;

  // Why the last start() could not connect (e.g. "cannot connect: Too many
  // open files", or "cannot load libxcb: " and the loader's reason); empty
  // when it did.
  const std::string& connectFailure() const;

 private:
  struct State;
  // Shared so that tasks posted to the main actor can tell it is gone.
  std::shared_ptr<State> state_;
};
