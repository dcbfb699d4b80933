#pragma once

// The text forms GNOME's keyboard settings are written in, and what the launcher reads out of them:
// GVariant text (what the `gsettings` tool prints and takes), GTK accelerators ("<Shift><Super>space"),
// the labels GNOME Settings shows for them ("Shift+Super+Space"), and the command line gsd-media-keys
// parses (GLib's shell quoting). Pure functions over strings; LauncherGnomeHotKeyService does the I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"  // UlvoZuvavShortcutChord

namespace launchergnome {

// The media-keys plugin's schema (its `custom-keybindings` list of paths) and the relocatable schema
// of one entry of that list.
inline constexpr std::string_view kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kCustomKeybindingSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view kCustomKeybindingsKey = "custom-keybindings";
// Our entry's own path: fixed, so a launcher that died holding it finds it again.
inline constexpr std::string_view kOwnEntryPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/ulvo-zuvav-launcher/";
inline constexpr std::string_view kOwnEntryName = "Ulvo Zuvav";

// The schemas whose keys hold GNOME's own shortcuts, in the order a clash is looked for.
inline constexpr std::string_view kOwnShortcutSchemas[] = {
    "org.gnome.desktop.wm.keybindings",      "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",          "org.gnome.mutter.wayland.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// Every string literal of a GVariant text value, in order: 'a', "b", ['x', 'y'], @as [] (none).
// Escapes are undone. No value when a literal is not closed.
std::optional<std::vector<std::string>> gvariantStrings(std::string_view text);
// A GVariant string literal of `value` ('...' with \ and ' escaped).
std::string gvariantString(std::string_view value);
// A GVariant array of strings.
std::string gvariantStringArray(const std::vector<std::string>& values);

// One accelerator as modifiers and key, so that "<Shift><Super>space" and "<super><shift>Space" are
// the same shortcut. No value for text GTK would not parse as one ("", "disabled", "<Bogus>a").
struct Accelerator {
  unsigned modifiers = 0;
  std::string key;  // keysym name, lower case
  bool operator==(const Accelerator&) const = default;
};
std::optional<Accelerator> parseAccelerator(std::string_view text);

// What the launcher writes for each chord, and how GNOME Settings labels it (GTK's modifier order:
// Shift, Ctrl, Alt, Super).
std::string_view acceleratorFor(UlvoZuvavShortcutChord chord);
std::string_view labelFor(UlvoZuvavShortcutChord chord);

// `word` quoted for GLib's shell parser (g_shell_parse_argv), which gsd-media-keys runs the command
// through: inside single quotes nothing is special; a single quote is closed, escaped and reopened.
std::string shellQuoted(std::string_view word);

// One key of a `gsettings list-recursively` listing: "SCHEMA KEY VALUE".
struct SettingsEntry {
  std::string schema;
  std::string key;
  std::string value;  // GVariant text
};
std::vector<SettingsEntry> parseListing(std::string_view listing);

// A setting of GNOME's own that holds the accelerator.
struct Holder {
  std::string schema;
  std::string key;
  // The key's value with that accelerator taken out, as GVariant text: what frees it.
  std::string freedValue;
};
// The first of GNOME's own shortcuts (kOwnShortcutSchemas, in that order) that binds `accelerator`.
std::optional<Holder> findHolder(const std::vector<SettingsEntry>& listing, const Accelerator& accelerator);

// The one line that says why the chord is not bound and the two ways out.
std::string problemForHolder(UlvoZuvavShortcutChord chord, const Holder& holder);
// The same for a custom shortcut of the user's own that binds the chord.
std::string problemForCustomEntry(UlvoZuvavShortcutChord chord, std::string_view name, std::string_view path);

}  // namespace launchergnome
