/*
 * Binds the launcher's chord as a GNOME custom keyboard shortcut by running the gsettings tool,
 * and takes it out again on release. The public members hand everything to a shared State holding
 * the tool paths, the events and a generation counter. bind runs the whole read-check-write
 * sequence synchronously under one deadline, then posts the result to the main actor, where it is
 * delivered only if no later bind or release has bumped the generation. start fills in empty tool
 * paths from PATH before either of them runs.
 */
#include "LauncherGnomeHotKeyService.hpp"

#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include "LauncherGnomeKeybindings.hpp"
#include "LauncherSettingsTool.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

using namespace launchergnome;

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

// gsettings names a relocatable schema placed at a path as "SCHEMA:PATH", so this addresses the
// keys of our own entry.
std::string ownEntry() { return std::string(kCustomKeybindingSchema) + ":" + std::string(kOwnEntryPath); }

std::string customEntry(std::string_view path) {
  return std::string(kCustomKeybindingSchema) + ":" + std::string(path);
}

}  // namespace

struct LauncherGnomeHotKeyService::State : std::enable_shared_from_this<State> {
  State(UlvoZuvavMainActor& actor, std::filesystem::path settings, std::filesystem::path control)
      : mainActor(actor), settingsTool(std::move(settings)), controlTool(std::move(control)) {}

  UlvoZuvavMainActor& mainActor;
  std::filesystem::path settingsTool;
  std::filesystem::path controlTool;
  Events events;
  // Counts binds and releases: an answer posted for an earlier one is dropped.
  unsigned long generation = 0;

  // Every run of one bind or release is handed the same deadline, so the sequence as a whole is
  // bounded by it, not each run separately.
  std::expected<std::string, std::string> run(const std::vector<std::string>& arguments, Clock::time_point deadline) {
    return launcherRunTool(settingsTool, arguments, deadline);
  }

  // Only success or the error text is kept; the tool's output is discarded.
  Outcome set(const std::string& schema, std::string_view key, const std::string& value, Clock::time_point deadline) {
    auto done = run({"set", schema, std::string(key), value}, deadline);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // The user's list of custom entries, as it is now.
  std::expected<std::vector<std::string>, std::string> customPaths(Clock::time_point deadline) {
    auto value = run({"get", std::string(kMediaKeysSchema), std::string(kCustomKeybindingsKey)}, deadline);
    if (!value) return std::unexpected(value.error());
    // gvariantStrings fails only on an unclosed literal; a value with no literals at all, such as
    // "@as []", gives an empty list.
    auto paths = gvariantStrings(*value);
    if (!paths) return std::unexpected("GNOME's list of custom shortcuts reads " + *value + ", not a list of paths");
    return *paths;
  }

  // Our path out of the list (every other one kept, in its place) and our entry's keys back to
  // their defaults.
  Outcome removeOwnEntry(const std::vector<std::string>& paths, Clock::time_point deadline) {
    std::vector<std::string> others;
    std::ranges::copy_if(paths, std::back_inserter(others), [](const std::string& path) { return path != kOwnEntryPath; });
    // The list is rewritten only when our path was actually in it; if it appeared twice, both
    // copies go.
    if (others.size() != paths.size()) {
      if (auto done = set(std::string(kMediaKeysSchema), kCustomKeybindingsKey, gvariantStringArray(others), deadline);
          !done) {
        return done;
      }
    }
    // The reset runs even when the path was not listed, clearing keys left behind at the fixed
    // path.
    auto reset = run({"reset-recursively", ownEntry()}, deadline);
    if (!reset) return std::unexpected(reset.error());
    return {};
  }

  LauncherHotKeyBinding unbound(std::string problem) { return {false, "", std::move(problem)}; }

  LauncherHotKeyBinding bindNow(UlvoZuvavShortcutChord chord, Clock::time_point deadline) {
    // Both texts acceleratorFor returns parse, so `accelerator` is dereferenced below without a
    // check.
    const auto accelerator = parseAccelerator(acceleratorFor(chord));
    // One listing of every schema serves two checks: that the media-keys list exists, and
    // findHolder's search of GNOME's own shortcuts.
    auto listing = run({"list-recursively"}, deadline);
    if (!listing) return unbound("GNOME's keyboard settings could not be read: " + listing.error());
    const auto entries = parseListing(*listing);
    const auto list = std::ranges::find_if(entries, [](const SettingsEntry& entry) {
      return entry.schema == kMediaKeysSchema && entry.key == kCustomKeybindingsKey;
    });
    if (list == entries.end()) {
      return unbound("GNOME's media-keys settings are not installed (gnome-settings-daemon); bind the command "
                     "`ulvo-zuvav-control press` in the desktop's keyboard settings");
    }
    const auto paths = gvariantStrings(list->value);
    if (!paths) return unbound("GNOME's list of custom shortcuts reads " + list->value + ", not a list of paths");

    // A chord already held would not be grabbed: nothing of ours stays bound then. An entry of ours
    // that is not listed is bound to nothing, and is left alone (no settings write for nothing).
    const bool isListed = std::ranges::find(*paths, std::string(kOwnEntryPath)) != paths->end();
    // Every refusal returns unbound; a listed entry of ours is removed first so no stale grab of
    // ours survives a refused bind.
    auto refuse = [&](std::string problem) {
      if (!isListed) return unbound(std::move(problem));
      if (auto removed = removeOwnEntry(*paths, deadline); !removed) {
        problem += " (our earlier entry could not be removed: " + removed.error() + ")";
      }
      return unbound(std::move(problem));
    };
    if (auto holder = findHolder(entries, *accelerator)) return refuse(problemForHolder(chord, *holder));
    // Each other custom entry is read by its own path; a read failure aborts with unbound, leaving
    // our entry untouched.
    for (const auto& path : *paths) {
      if (path == kOwnEntryPath) continue;
      auto binding = run({"get", customEntry(path), "binding"}, deadline);
      if (!binding) return unbound("GNOME's custom shortcut " + path + " could not be read: " + binding.error());
      const auto texts = gvariantStrings(*binding);
      // Only a value holding exactly one string is compared: "['<Super><Alt>space']" parses to
      // super|alt plus "space"; anything else counts as not holding the chord.
      const auto bound = texts && texts->size() == 1 ? parseAccelerator(texts->front()) : std::nullopt;
      if (!bound || *bound != *accelerator) continue;
      // A failed name read still refuses, naming the shortcut with an empty name.
      auto name = run({"get", customEntry(path), "name"}, deadline);
      const auto names = name ? gvariantStrings(*name) : std::nullopt;
      return refuse(problemForCustomEntry(chord, names && names->size() == 1 ? names->front() : "", path));
    }

    // Without the control tool there is no command for the shortcut to run.
    if (controlTool.empty()) {
      return refuse("ulvo-zuvav-control, the command GNOME's shortcut would run, is not on PATH; install the "
                    "package that holds it");
    }
    // gsd grabs a new entry when the list names it, and re-grabs one it knows when its binding
    // changes. Writing the value it already holds changes nothing, so an entry left by a launcher
    // that died (whose grab may have failed, or gone with a gnome-shell restart) loses its binding
    // first.
    const std::string entry = ownEntry();
    // Counted rather than found, because the list can hold our path more than once.
    const auto own = std::ranges::count(*paths, std::string(kOwnEntryPath));
    if (own > 0) {
      if (auto cleared = run({"reset", entry, "binding"}, deadline); !cleared) {
        return refuse("GNOME's keyboard settings could not be written: " + cleared.error());
      }
    }
    // The path is single-quoted so spaces or quotes survive GLib's parser: /opt/a b/ctl becomes
    // '/opt/a b/ctl' press.
    const std::string command = shellQuoted(controlTool.string()) + " press";
    for (const auto& [key, value] : {std::pair<std::string_view, std::string>{"name", gvariantString(kOwnEntryName)},
                                     {"command", gvariantString(command)},
                                     {"binding", gvariantString(acceleratorFor(chord))}}) {
      // The first failed write stops the sequence, and refuse then removes the entry if it was
      // listed.
      if (auto done = set(entry, key, value, deadline); !done) {
        return refuse("GNOME's keyboard settings could not be written: " + done.error());
      }
    }
    // With no copy of our path the list gains one at its end; with several they collapse to one at
    // the end, e.g. [A, own, B, own] becomes [A, B, own]. With exactly one the list is not written
    // and our entry keeps its place.
    if (own != 1) {
      std::vector<std::string> updated;
      std::ranges::copy_if(*paths, std::back_inserter(updated),
                           [](const std::string& path) { return path != kOwnEntryPath; });
      updated.emplace_back(kOwnEntryPath);
      if (auto done = set(std::string(kMediaKeysSchema), kCustomKeybindingsKey, gvariantStringArray(updated), deadline);
          !done) {
        return refuse("GNOME's keyboard settings could not be written: " + done.error());
      }
    }
    return {true, std::string(labelFor(chord)), ""};
  }
};

LauncherGnomeHotKeyService::LauncherGnomeHotKeyService(UlvoZuvavMainActor& mainActor,
                                                       std::filesystem::path settingsTool,
                                                       std::filesystem::path controlTool)
    : state_(std::make_shared<State>(mainActor, std::move(settingsTool), std::move(controlTool))) {}

LauncherGnomeHotKeyService::~LauncherGnomeHotKeyService() = default;

// Fails only without gsettings; a missing control tool is reported later, by bind.
bool LauncherGnomeHotKeyService::start(Events events) {
  state_->events = std::move(events);
  if (state_->settingsTool.empty()) state_->settingsTool = launcherFindOnPath("gsettings");
  if (state_->controlTool.empty()) state_->controlTool = launcherFindOnPath("ulvo-zuvav-control");
  return !state_->settingsTool.empty();
}

LauncherBindResult LauncherGnomeHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  // Incremented before the work so that any answer already posted becomes stale.
  const unsigned long generation = ++state_->generation;
  auto binding = state_->bindNow(chord, Clock::now() + kDeadline);
  // The answer comes from the loop, as the seam promises for `pending`: the caller has recorded the
  // bind as pending before it arrives.
  state_->mainActor.post([weak = std::weak_ptr<State>(state_), generation, binding = std::move(binding)] {
    auto self = weak.lock();
    if (!self || self->generation != generation || !self->events.bindingChanged) return;
    self->events.bindingChanged(binding);
  });
  // Always pending, even when bindNow failed: failures travel in the posted binding.
  return LauncherBindResult::pending;
}

bool LauncherGnomeHotKeyService::release() {
  // Bumping the generation discards a bind answer still queued on the loop.
  ++state_->generation;
  // With no gsettings tool nothing could have been written, so the release counts as done.
  if (state_->settingsTool.empty()) return true;
  const auto deadline = Clock::now() + kDeadline;
  auto paths = state_->customPaths(deadline);
  // When the list cannot be read, the entry is left in place and the release reports failure.
  if (!paths) return false;
  return state_->removeOwnEntry(*paths, deadline).has_value();
}
