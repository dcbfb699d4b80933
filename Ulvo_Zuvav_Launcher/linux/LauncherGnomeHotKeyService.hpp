#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

class UlvoZuvavMainActor;

// The hot-key seam on GNOME without a GlobalShortcuts portal (GNOME 47 and older): a custom keyboard
// shortcut in GNOME's own settings, the one a user would add in Settings > Keyboard, whose command is
// `'<path of ulvo-zuvav-control>' press`. gsd-media-keys grabs it (through gnome-shell) and runs the
// command on a press; the command posts the launcher's press signal, so presses reach the launcher by
// that road and never through Events::pressed.
//
// The entry lives at a path of its own (launchergnome::kOwnEntryPath) in the media-keys plugin's
// `custom-keybindings` list. Bind writes it and appends the path when the list lacks it (a launcher
// that died holding it re-uses it); every other path of the list stays as it was, in its place.
// Release takes the path out of the list and resets the entry's keys. gsd grabs a new or changed entry
// about 110 ms after the write and never tries again after a failed grab, so a bind always rewrites
// the entry: that re-grabs.
//
// Before writing, bind looks for the same accelerator among GNOME's own shortcuts (window manager,
// shell, mutter, media keys) and the user's other custom shortcuts. When one holds it nothing of ours is
// bound (a grab gsd would lose silently) and the answer names the setting and the ways out; none of
// GNOME's own settings is ever changed.
//
// GNOME's settings are read and written with the `gsettings` tool at bind and release time only, run
// to its end under one deadline (a few milliseconds a run): nothing is loaded into the launcher, and
// an idle launcher talks to nobody. Every member runs on the main actor's thread; bind's answer is
// posted to it.
class LauncherGnomeHotKeyService final : public LauncherHotKeyService {
 public:
  // `settingsTool` and `controlTool`: the gsettings and ulvo-zuvav-control programs; empty: looked up
  // on $PATH at start.
  explicit LauncherGnomeHotKeyService(UlvoZuvavMainActor& mainActor, std::filesystem::path settingsTool = {},
                                      std::filesystem::path controlTool = {});
  ~LauncherGnomeHotKeyService() override;
  LauncherGnomeHotKeyService(const LauncherGnomeHotKeyService&) = delete;
  LauncherGnomeHotKeyService& operator=(const LauncherGnomeHotKeyService&) = delete;

  std::string_view backEndName() const override { return "GNOME"; }
  // False when there is no gsettings tool.
  bool start(Events events) override;
  // `pending`: the answer follows on the loop through bindingChanged, bound with the trigger as GNOME
  // Settings labels it ("Shift+Super+Space"), or unbound with the problem for `status`.
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override;
  // False when GNOME's settings could not be written; the entry then stays.
  bool release() override;

  // Each gsettings run, and a whole bind or release, ends by this deadline.
  static constexpr std::chrono::seconds kDeadline{5};

 private:
  struct State;
  std::shared_ptr<State> state_;
};
