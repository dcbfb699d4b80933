/*
 * Reads the session's environment and a portal probe into LauncherSessionFacts, picks one hot-key
 * back end from those facts, and constructs the matching service, not yet started. The facts go
 * first through chooseLauncherHotKeyBackEnd, whose order of checks is the whole policy.
 * makeLauncherHotKeyService only maps its answer onto a constructor. launcherHotKeyBackEndLine
 * later names whichever service was made.
 */
#include "LauncherHotKeyBackEnds.hpp"

#include <cstdlib>

#include "LauncherGnomeHotKeyService.hpp"
#include "LauncherNoHotKeyService.hpp"
#include "LauncherPortalHotKeyService.hpp"
#include "LauncherSwayHotKeyService.hpp"
#include "LauncherX11HotKeyService.hpp"

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both come out as "", so the choice treats them alike.
  return value ? value : "";
}

}  // namespace

LauncherSessionFacts LauncherSessionFacts::current() {
  // The portal check is kept as a callback, so it only runs if chooseLauncherHotKeyBackEnd reaches
  // it in a Wayland session.
  return {environmentValue("WAYLAND_DISPLAY"), environmentValue("SWAYSOCK"),
          [] { return LauncherPortalHotKeyService::isOfferedOnSessionBus(); }, environmentValue("DISPLAY"),
          environmentValue("XDG_CURRENT_DESKTOP")};
}

// The desktop list is wrapped in colons so that only a whole entry matches: "ubuntu:GNOME" becomes
// ":ubuntu:GNOME:" and matches, while "GNOME-Flashback" becomes ":GNOME-Flashback:" and does not.
LauncherHotKeyBackEnd chooseLauncherHotKeyBackEnd(const LauncherSessionFacts& facts) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
  const bool isGnome = (":" + facts.currentDesktop + ":").find(":GNOME:") != std::string::npos;
  if (facts.waylandDisplay.empty()) {
    // Nothing named at all (a service started before the session exported
    // its display): no back end can bind, but the launcher still serves the
    // press command and the stop handshake.
    if (facts.display.empty()) return LauncherHotKeyBackEnd::noDisplay;
    return isGnome ? LauncherHotKeyBackEnd::gnome : LauncherHotKeyBackEnd::x11;
  }
  // Facts built by hand may leave the callback empty, which counts the same as a portal without
  // GlobalShortcuts.
  if (facts.portalOffersGlobalShortcuts && facts.portalOffersGlobalShortcuts()) return LauncherHotKeyBackEnd::portal;
  if (isGnome) return LauncherHotKeyBackEnd::gnome;
  // The socket path is handed on to the sway service in makeLauncherHotKeyService.
  if (!facts.swaySocket.empty()) return LauncherHotKeyBackEnd::sway;
  return LauncherHotKeyBackEnd::none;
}

std::unique_ptr<LauncherHotKeyService> makeLauncherHotKeyService(UlvoZuvavMainActor& mainActor,
                                                                 const LauncherSessionFacts& facts) {
  switch (chooseLauncherHotKeyBackEnd(facts)) {
    case LauncherHotKeyBackEnd::portal:
      return std::make_unique<LauncherPortalHotKeyService>(mainActor);
    case LauncherHotKeyBackEnd::gnome:
      return std::make_unique<LauncherGnomeHotKeyService>(mainActor);
    case LauncherHotKeyBackEnd::sway:
      return std::make_unique<LauncherSwayHotKeyService>(mainActor, facts.swaySocket);
    case LauncherHotKeyBackEnd::none:
      return std::make_unique<LauncherNoHotKeyService>();
    case LauncherHotKeyBackEnd::noDisplay:
      return std::make_unique<LauncherNoHotKeyService>(LauncherNoHotKeyService::Reason::noDisplayNamed);
    case LauncherHotKeyBackEnd::x11:
      break;
  }
  // Reached for x11, and for any value the switch does not list.
  return std::make_unique<LauncherX11HotKeyService>(mainActor);
}

std::string launcherHotKeyBackEndLine(const LauncherHotKeyService& service) {
  // Only this file makes the "none" service, so the name tells its type.
  if (service.backEndName() == "none") return static_cast<const LauncherNoHotKeyService&>(service).startLine();
  return "Global shortcut back end: " + std::string(service.backEndName());
}
