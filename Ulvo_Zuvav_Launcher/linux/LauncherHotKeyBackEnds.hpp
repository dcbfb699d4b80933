#pragma once

#include <functional>
#include <memory>
#include <string>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// Choosing the hot-key back end for the session the launcher runs in.
//
//   1. A Wayland session (WAYLAND_DISPLAY set) whose desktop portal offers
//      GlobalShortcuts: the portal.
//   2. A GNOME session (XDG_CURRENT_DESKTOP names GNOME), Wayland or X11:
//      a custom shortcut in GNOME's own settings (mutter owns the keyboard
//      there, and GNOME 47 and older have no portal for it).
//   3. A Wayland session with SWAYSOCK (sway and compositors speaking its IPC):
//      sway.
//   4. A Wayland session with neither: none; the user binds the press command
//      in the desktop's own settings.
//   5. Otherwise: X11.
// Under Wayland no X grab is ever taken, even with DISPLAY set for Xwayland:
// an X grab there sees the chord only while an X11 window has focus.

enum class LauncherHotKeyBackEnd { x11, portal, gnome, sway, none, noDisplay };

// What the choice looks at. The portal is asked only in a Wayland session:
// the question is a bus round trip that may start the portal.
struct LauncherSessionFacts {
  std::string waylandDisplay;
  std::string swaySocket;
  std::function<bool()> portalOffersGlobalShortcuts;
  std::string display = {};         // DISPLAY
  std::string currentDesktop = {};  // XDG_CURRENT_DESKTOP

  // From the environment and the session bus.
  static LauncherSessionFacts current();
};

LauncherHotKeyBackEnd chooseLauncherHotKeyBackEnd(const LauncherSessionFacts& facts);

// The chosen back end, constructed but not started.
std::unique_ptr<LauncherHotKeyService> makeLauncherHotKeyService(UlvoZuvavMainActor& mainActor,
                                                                 const LauncherSessionFacts& facts);
inline std::unique_ptr<LauncherHotKeyService> makeLauncherHotKeyService(UlvoZuvavMainActor& mainActor) {
  return makeLauncherHotKeyService(mainActor, LauncherSessionFacts::current());
}

// The start-up line naming the back end.
std::string launcherHotKeyBackEndLine(const LauncherHotKeyService& service);
