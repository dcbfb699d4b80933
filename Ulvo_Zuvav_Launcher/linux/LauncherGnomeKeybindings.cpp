/*
 * Converts between the launcher's chords and the text forms gsettings reads and writes. It
 * extracts string literals from GVariant text and writes strings and string arrays back, and it
 * reduces GTK accelerators to a modifier bitmask plus a lower-case key so that differently spelled
 * accelerators compare equal. findHolder chains parseListing's entries through gvariantStrings and
 * parseAccelerator to find which of GNOME's settings binds an accelerator and to compute the value
 * that would free it. problemForHolder turns that value into a gsettings command the user can
 * copy.
 */
#include "LauncherGnomeKeybindings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace launchergnome {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// GTK's modifier names (gtk_accelerator_parse), lower case; <Primary> is Control off macOS, <Mod1>
// is Alt and <Mod4> is Super as GNOME's keymaps set them up.
enum Modifier : unsigned {
  shift = 1u << 0,
  control = 1u << 1,
  alt = 1u << 2,
  super = 1u << 3,
  hyper = 1u << 4,
  meta = 1u << 5,
  mod2 = 1u << 6,
  mod3 = 1u << 7,
  mod5 = 1u << 8,
  // GTK's <Release> prefix gets its own bit, so a release accelerator never equals the plain
  // chord.
  release = 1u << 9,
};

struct ModifierName {
  std::string_view name;
  unsigned modifier;
};
// Several spellings share one bit, so "<Primary>a", "<Ctrl>a" and "<Control>a" all parse to the
// same accelerator.
constexpr std::array kModifierNames{
    ModifierName{"shift", shift},     ModifierName{"control", control}, ModifierName{"ctrl", control},
    ModifierName{"ctl", control},     ModifierName{"primary", control}, ModifierName{"alt", alt},
    ModifierName{"mod1", alt},        ModifierName{"super", super},     ModifierName{"mod4", super},
    ModifierName{"hyper", hyper},     ModifierName{"meta", meta},       ModifierName{"mod2", mod2},
    ModifierName{"mod3", mod3},       ModifierName{"mod5", mod5},       ModifierName{"release", release},
};

// Quote, $, backtick, backslash and ! still mean something to a shell inside double quotes.
bool isSafeInDoubleQuotes(std::string_view text) { return text.find_first_of("\"$`\\!") == std::string_view::npos; }

// A value for a shell line the user copies: double quotes read best ("['<Super>a']"), single quotes
// where the text would need escapes inside double ones.
std::string shellArgument(std::string_view text) {
  if (isSafeInDoubleQuotes(text)) return "\"" + std::string(text) + "\"";
  return shellQuoted(text);
}

std::string otherChordCommand(UlvoZuvavShortcutChord chord) {
  // The chord other than the one asked for, offered as the way around a clash.
  return chord == UlvoZuvavShortcutChord::shiftCommandSpace ? "ulvo-zuvav-control set-shortcut super+alt+space"
                                                            : "ulvo-zuvav-control set-shortcut super+shift+space";
}

// The same chord again, to be run once the clash has been cleared.
std::string sameChordCommand(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::shiftCommandSpace ? "ulvo-zuvav-control set-shortcut super+shift+space"
                                                            : "ulvo-zuvav-control set-shortcut super+alt+space";
}

}  // namespace

// Scans the whole text for literals of either quote, so "['a', \"b\"]" gives a and b, and "@as []"
// gives an empty list.
std::optional<std::vector<std::string>> gvariantStrings(std::string_view text) {
  std::vector<std::string> strings;
  std::size_t at = 0;
  while (at < text.size()) {
    const char quote = text[at];
    // Brackets, commas, spaces and type prefixes outside any literal are stepped over.
    if (quote != '\'' && quote != '"') {
      ++at;
      continue;
    }
    std::string value;
    bool closed = false;
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      // Only the quote that opened a literal closes it, so the other kind may appear inside
      // unescaped.
      if (c == quote) {
        closed = true;
        ++at;
        break;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      // A backslash at the very end leaves the literal unclosed, so the whole parse fails.
      if (++at == text.size()) break;
      switch (const char escaped = text[at]) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        default: value += escaped; break;
      }
    }
    if (!closed) return std::nullopt;
    strings.push_back(std::move(value));
  }
  return strings;
}

std::string gvariantString(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    // it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariantStringArray(const std::vector<std::string>& values) {
  // An empty array is written with its type, as "@as []", because [] alone names no element type.
  if (values.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += gvariantString(values[i]);
  }
  return out + "]";
}

std::optional<Accelerator> parseAccelerator(std::string_view text) {
  Accelerator accelerator;
  // Modifiers are taken from the front one by one: "<Shift><Super>space" gives shift|super with
  // key "space"; an unknown name or an unclosed < fails.
  while (!text.empty() && text.front() == '<') {
    const auto end = text.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string name = lowered(text.substr(1, end - 1));
    const auto* known = std::ranges::find(kModifierNames, name, &ModifierName::name);
    if (known == kModifierNames.end()) return std::nullopt;
    accelerator.modifiers |= known->modifier;
    text.remove_prefix(end + 1);
  }
  // What remains must be one key name, with no further <, > or space.
  if (text.empty() || text.find_first_of("<> ") != std::string_view::npos) return std::nullopt;
  accelerator.key = lowered(text);
  // "disabled" is how a key with nothing bound is written.
  if (accelerator.modifiers == 0 && accelerator.key == "disabled") return std::nullopt;
  return accelerator;
}

std::string_view acceleratorFor(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "<Super><Alt>space" : "<Super><Shift>space";
}

std::string_view labelFor(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Alt+Super+Space" : "Shift+Super+Space";
}

std::string shellQuoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each line is split at its first two spaces, e.g. "org.gnome.shell.keybindings toggle-overview
// ['<Super>s']"; the value keeps any spaces of its own, and lines with fewer than two spaces are
// skipped.
std::vector<SettingsEntry> parseListing(std::string_view listing) {
  std::vector<SettingsEntry> entries;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    // A last line with no newline after it is consumed whole, which ends the loop.
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                       std::string(line.substr(second + 1))});
  }
  return entries;
}

std::optional<Holder> findHolder(const std::vector<SettingsEntry>& listing, const Accelerator& accelerator) {
  // Schemas form the outer loop, so the first hit follows kOwnShortcutSchemas' order, not the
  // listing's.
  for (const auto schema : kOwnShortcutSchemas) {
    for (const auto& entry : listing) {
      if (entry.schema != schema) continue;
      // The list of custom entries holds paths, not accelerators: our own and the user's entries
      // are looked at one by one.
      if (entry.schema == kMediaKeysSchema && entry.key == kCustomKeybindingsKey) continue;
      const auto strings = gvariantStrings(entry.value);
      if (!strings) continue;
      const bool holds = std::ranges::any_of(*strings, [&](const std::string& text) {
        const auto bound = parseAccelerator(text);
        return bound && *bound == accelerator;
      });
      if (!holds) continue;
      std::vector<std::string> rest;
      for (const auto& text : *strings) {
        const auto bound = parseAccelerator(text);
        if (!bound || *bound != accelerator) rest.push_back(text);
      }
      // A key of type "s" (one accelerator) is freed with an empty string, an "as" one with the
      // others it holds.
      const bool isArray = entry.value.starts_with('[') || entry.value.starts_with("@as");
      // For ['<Super><Alt>space', '<Super>x'] the freed value is ['<Super>x']; for
      // ['<Super><Alt>space'] it is []; for a single-string key '<Super><Alt>space' it is ''.
      std::string freed = isArray ? (rest.empty() ? std::string("[]") : gvariantStringArray(rest)) : "''";
      return Holder{entry.schema, entry.key, std::move(freed)};
    }
  }
  return std::nullopt;
}

// The freed value goes through shellArgument so the suggested gsettings line can be pasted as is.
std::string problemForHolder(UlvoZuvavShortcutChord chord, const Holder& holder) {
  return std::string(labelFor(chord)) + " is taken by GNOME's own shortcut " + holder.schema + " " + holder.key +
         "; choose another with `" + otherChordCommand(chord) + "`, or free GNOME's with `gsettings set " +
         holder.schema + " " + holder.key + " " + shellArgument(holder.freedValue) + "` and then run `" +
         sameChordCommand(chord) + "`";
}

// The user's entry is named by its name and its path, since the name read may have come back
// empty.
std::string problemForCustomEntry(UlvoZuvavShortcutChord chord, std::string_view name, std::string_view path) {
  return std::string(labelFor(chord)) + " is taken by the custom shortcut \"" + std::string(name) + "\" (" +
         std::string(path) + "); choose another with `" + otherChordCommand(chord) +
         "`, or change that one in GNOME Settings (Keyboard, Custom Shortcuts) and then run `" +
         sameChordCommand(chord) + "`";
}

}  // namespace launchergnome
