/*
 * Builds the user-facing text for a launcher with no shortcut of its own: bind reports an unbound
 * binding carrying the way out, then fails, and startLine picks the start-up explanation from the
 * reason given at construction.
 */
#include "linux/LauncherNoHotKeyService.hpp"

namespace {

// The chord as desktops' keyboard settings name it.
std::string_view chordText(UlvoZuvavShortcutChord chord) {
  // Any chord other than optionCommandSpace reads as Super+Shift+Space.
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Super+Alt+Space" : "Super+Shift+Space";
}

}  // namespace

std::string LauncherNoHotKeyService::wayOut(UlvoZuvavShortcutChord chord) {
  return "bind the command `ulvo-zuvav-control press` to " + std::string(chordText(chord)) +
         " in the desktop's keyboard settings";
}

LauncherBindResult LauncherNoHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  // Nothing is reported before start has stored the events.
  if (events_.bindingChanged) {
    events_.bindingChanged({false, {}, "No global shortcut can be bound here; " + wayOut(chord)});
  }
  return LauncherBindResult::failed;
}

std::string LauncherNoHotKeyService::startLine() const {
  switch (reason_) {
    case Reason::noDisplayNamed:
      return "No display is named (neither DISPLAY nor WAYLAND_DISPLAY is set), so no global shortcut can be "
             "bound; running on the bound command: `ulvo-zuvav-control press` presses it";
    case Reason::noBackEnd:
      break;
  }
  // noBackEnd breaks out to here and suggests the Super+Shift+Space chord.
  return "No global shortcut back end on this Wayland session; " + wayOut(UlvoZuvavShortcutChord::shiftCommandSpace);
}
