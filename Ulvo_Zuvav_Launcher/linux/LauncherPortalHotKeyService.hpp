#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// The hot-key seam on a Wayland desktop through the desktop portal's
// GlobalShortcuts interface (version 1), over the session bus
// (LauncherDBusConnection, connected by start()).
//
// The portal binds asynchronously and the desktop decides: bind() answers
// `pending`, and the answer (and every later change) arrives through
// bindingChanged with the trigger in the desktop's words (trigger_description).
// A bind is one session holding one shortcut, "toggle":
//   1. host registry Register(app id) where the portal has it (older portals
//      answer UnknownMethod/UnknownInterface, which is fine);
//   2. CreateSession with a fixed session_handle_token and the shortcut in its
//      `shortcuts` option (desktops that bind only what the session was
//      created with);
//   3. BindShortcuts with the same shortcut (desktops that honour it).
// Each step's answer is the Response signal of a Request object whose path is
// predicted from our unique name and handle_token and subscribed to before the
// call is sent, so no answer can slip past.
//
// Version 1 cannot re-bind a session: a new chord closes the session and
// creates another once the portal has answered the close (on the loop: the
// service waits in a state, not in a call). When the portal's bus name changes owner (the portal
// restarted), whatever was bound is reported lost and the chord is bound again
// with the new owner. When the bus itself is lost (or never accepts us), that
// is Events::connectionLost: nothing will be bound again in this process.
//
// Only messages from the current owner of the portal's name count: a signal
// any other peer sends us (directed signals pass every match rule) is dropped,
// and so is a reply to one of our calls that does not come from whom the call
// went to (the bus delivers unrequested replies, and serials are guessable).
//
// Nothing waits on the main loop: connecting, authenticating and asking who
// owns the portal's name go on as the bus answers, and every call's answer
// arrives as a message. The bus descriptor is watched for readability, and a
// timer descriptor is armed only while the bus has not yet accepted us or a
// method call is outstanding (the usual 25 s reply timeout); idle, nothing
// wakes the process. Every member, and the destructor, runs on the main
// actor's thread; the events are called there too.
class LauncherPortalHotKeyService final : public LauncherHotKeyService {
 public:
  struct Options {
    // The bus to use; empty: the session bus ($DBUS_SESSION_BUS_ADDRESS).
    std::string busAddress;
    // The well-known name of the portal front end.
    std::string portalName = "org.freedesktop.portal.Desktop";
    // The stable application id given to the host registry.
    std::string applicationID = "com.tarnwheel.ulvo.zuvav-launcher";
  };

  // Connects to nothing yet: start() does.
  LauncherPortalHotKeyService(UlvoZuvavMainActor& mainActor, Options options);
  explicit LauncherPortalHotKeyService(UlvoZuvavMainActor& mainActor)
      : LauncherPortalHotKeyService(mainActor, Options{}) {}
  // Unwatches and closes the connection; the portal closes the session with it.
  ~LauncherPortalHotKeyService() override;

  LauncherPortalHotKeyService(const LauncherPortalHotKeyService&) = delete;
  LauncherPortalHotKeyService& operator=(const LauncherPortalHotKeyService&) = delete;

  std::string_view backEndName() const override { return "GlobalShortcuts portal"; }
  // Connects to the bus (first call; the connection the probe made, when it
  // made one to the same bus), follows the portal's name. False when no bus
  // accepts the connection; one that accepts and then refuses us, or stays
  // silent, is reported through Events::connectionLost.
  bool start(Events events) override;
  // Closes the session held (as release()), then starts binding: `pending`,
  // or `failed` without a connection.
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override;
  // Closes the session, or drops a bind still in flight, at once: no press of
  // it is reported afterwards, whatever the portal answers (a next bind waits
  // for that answer). Always true.
  bool release() override;

  // Whether the portal on the bus offers GlobalShortcuts, asked synchronously
  // before the loop runs (a property read; connecting and the answer within
  // one 5 s deadline). For choosing the back end. The connection is kept for
  // the service started next on the same bus.
  static bool isOfferedOnSessionBus(std::string_view busAddress = {},
                                    std::string_view portalName = "org.freedesktop.portal.Desktop");

  // The preferred_trigger asked for each chord.
  static std::string_view preferredTrigger(UlvoZuvavShortcutChord chord);

 private:
  struct State;
  // Shared so that tasks posted to the main actor can tell it is gone.
  std::shared_ptr<State> state_;
};
