#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// The hot-key seam on sway (and compositors that speak its IPC), over the
// IPC socket named by $SWAYSOCK: i3 IPC framing ("i3-ipc", length, type, JSON).
//
// A bind is a runtime binding whose command does nothing but name us:
//   bindsym --no-repeat <chord> nop ulvo-zuvav-launcher-toggle
// sway reports every binding it runs as a `binding` event; the service
// subscribes to them on a second connection and counts as a press only the
// ones carrying that command. --no-repeat: holding the chord is one press.
// The chords: shiftCommandSpace is Mod4+Shift+space, optionCommandSpace is
// Mod4+Mod1+space.
//
// A runtime binding replaces whatever sway's configuration binds to the same
// chord (the stock configuration has Mod4+Shift+space "floating toggle") for
// as long as it is in force; the trigger reported says so.
//
// sway drops runtime bindings when it reloads its configuration; it then
// sends a workspace event "reload", after which the binding is applied again
// (reported through bindingChanged). When sway goes away (a connection
// closed) the binding is reported lost and then `connectionLost`: the
// process's environment names a compositor that is gone, so whoever starts
// the launcher with the next sway starts it anew.
//
// A bind waits on nothing: commands go out on a connection of their own and
// their replies, like the events, are read from the main actor's loop as they
// arrive, at most 64 KiB per connection and wake-up, so a peer that drips a
// reply or floods events leaves presses, the queue and every other task
// their turn. Each command has one overall deadline for its reply; past it
// the exchange has failed (a bind reports an unbound binding with the reason
// as its problem), and the command connection is made anew for the next
// command. A release alone waits for its answer, within that same deadline:
// its caller then says the shortcut is free, or exits, and sway drops what a
// client that closed had sent. Every member, and the destructor, runs on the
// main actor's thread; the events are called there too.
class LauncherSwayHotKeyService final : public LauncherHotKeyService {
 public:
  // `socketPath`: the IPC socket; empty: $SWAYSOCK. Only a sway run by
  // `swayUser` (default: our own user) is talked to: the socket's peer is
  // checked, so a path from the environment cannot lead our commands, or
  // presses, anywhere else. `exchangeDeadline`: how long a command may wait
  // for its reply (default 2 s; tests use less).
  explicit LauncherSwayHotKeyService(UlvoZuvavMainActor& mainActor, std::filesystem::path socketPath = {},
                                     std::optional<uid_t> swayUser = std::nullopt,
                                     std::optional<std::chrono::milliseconds> exchangeDeadline = std::nullopt);
  // Closes the connections; runtime bindings stay until sway reloads, so an
  // orderly stop releases first (the launcher's shut-down does).
  ~LauncherSwayHotKeyService() override;

  LauncherSwayHotKeyService(const LauncherSwayHotKeyService&) = delete;
  LauncherSwayHotKeyService& operator=(const LauncherSwayHotKeyService&) = delete;

  std::string_view backEndName() const override { return "sway"; }
  // Connects both connections and subscribes; false when sway cannot be
  // reached, after telling `connectionLost` why.
  bool start(Events events) override;
  // Releases, then sends the bind: `pending` (sway's answer, with the
  // trigger or the reason it failed, follows from the loop), or `failed`
  // when sway is gone or takes no command.
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override;
  // Sends unbindsym and waits for sway's answer, no longer than the
  // exchange deadline; presses stop at once. True when answered (sway
  // refuses only a binding it does not have) or sway is gone (its bindings
  // went with it); false, the binding kept, when sway did not answer in time.
  bool release() override;

  // sway's name for each chord.
  static std::string_view swayChord(UlvoZuvavShortcutChord chord);
  // The command of our binding, as binding events carry it.
  static constexpr std::string_view bindingCommand = "nop ulvo-zuvav-launcher-toggle";

 private:
  struct State;
  std::shared_ptr<State> state_;
};
