// The GNOME back end without a desktop: the text forms of GNOME's settings, the choice of the back end,
// and the service against the real gsettings tool writing to GLib's key-file back end in a temporary
// directory (the same reads and writes as on a desktop, with nobody grabbing).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherGnomeHotKeyService.hpp"
#include "linux/LauncherGnomeKeybindings.hpp"
#include "linux/LauncherHotKeyBackEnds.hpp"
#include "linux/LauncherSettingsTool.hpp"
#include "wayland/support/ServiceDriver.hpp"

namespace {

using namespace launchergnome;
using Chord = UlvoZuvavShortcutChord;

// --- Text forms -------------------------------------------------------------------------------

TEST(GnomeAccelerators, AreComparedAsGtkParsesThem) {
  struct Case {
    const char* text;
    const char* other;
    bool same;
  };
  // Modifier order, letter case and the aliases Mod4 for Super, Mod1 for Alt, and Primary or Ctrl
  // for Control all give equal chords, while a changed set of modifiers or a changed key does not.
  const Case cases[] = {
      {"<Super><Shift>space", "<Shift><Super>space", true},
      {"<super><SHIFT>Space", "<Shift><Super>space", true},
      {"<Mod4><Shift>space", "<Super><Shift>space", true},
      {"<Super><Alt>space", "<Mod1><Super>space", true},
      {"<Primary>q", "<Control>q", true},
      {"<Ctrl>q", "<Control>q", true},
      {"<Super><Shift>space", "<Super>space", false},
      {"<Super><Alt>space", "<Super><Shift>space", false},
      {"<Super><Shift>space", "<Super><Shift>Return", false},
  };
  for (const auto& c : cases) {
    // Names the pair being compared, so a failed expectation points at its case.
    SCOPED_TRACE(std::string(c.text) + " vs " + c.other);
    const auto a = parseAccelerator(c.text);
    const auto b = parseAccelerator(c.other);
    // ASSERT ends the whole test at the first pair that fails to parse, because the comparison
    // below dereferences both results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
  // Texts that must not parse: empty, GNOME's "disabled", an unknown modifier, modifiers with no
  // key, an unclosed bracket, and anything after the key.
  for (const char* nothing : {"", "disabled", "<Bogus>a", "<Super>", "<Super", "<Super>a b"}) {
    EXPECT_FALSE(parseAccelerator(nothing)) << nothing;
  }
}

TEST(GnomeSettingsText, StringsAreReadAndWrittenAsGVariantText) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> strings;
  };
  // The typed empty array "@as []", a bare string read as a list of one, double quotes around a
  // string that holds a single quote, a doubled backslash read as one, and an unterminated list
  // read as nothing.
  const Case cases[] = {
      {"@as []", std::vector<std::string>{}},
      {"['<Shift><Super>space', '<Shift>XF86Keyboard']",
       std::vector<std::string>{"<Shift><Super>space", "<Shift>XF86Keyboard"}},
      {"'<Super>t'", std::vector<std::string>{"<Super>t"}},
      {R"(['/a/', "/b'c/", '/d\\e/'])", std::vector<std::string>{"/a/", "/b'c/", "/d\\e/"}},
      {R"("'/x y/' press")", std::vector<std::string>{"'/x y/' press"}},
      {"['/a/', '/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gvariantStrings(c.text), c.strings);
    // What we write reads back the same.
    if (c.strings) {
      // The round trip is checked only for texts that parse, since there is nothing to write back
      // for the others.
      EXPECT_EQ(gvariantStrings(gvariantStringArray(*c.strings)), c.strings);
    }
  }
  EXPECT_EQ(gvariantString("it's \\ here"), R"('it\'s \\ here')");
}

TEST(GnomeSettingsText, TheCommandQuotesThePathForGlibsShellParser) {
  EXPECT_EQ(shellQuoted("/usr/bin/ulvo-zuvav-control"), "'/usr/bin/ulvo-zuvav-control'");
  // Everything goes inside single quotes, so $HOME and backticks stay literal; an inner quote
  // becomes '\'' (close, escaped quote, reopen).
  EXPECT_EQ(shellQuoted("/opt/My Apps/it's $HOME/`x`"), R"('/opt/My Apps/it'\''s $HOME/`x`')");
}

// What `gsettings list-recursively` prints on GNOME 43, cut down to the keys that matter.
constexpr std::string_view kListing =
    "org.gnome.desktop.wm.keybindings switch-input-source ['<Super>space', 'XF86Keyboard']\n"
    "org.gnome.desktop.wm.keybindings switch-input-source-backward ['<Shift><Super>space', '<Shift>XF86Keyboard']\n"
    "org.gnome.desktop.wm.keybindings toggle-fullscreen @as []\n"
    "org.gnome.shell.keybindings toggle-overview ['<Super>s']\n"
    "org.gnome.mutter.keybindings toggle-tiled-left ['<Super>Left']\n"
    "org.gnome.settings-daemon.plugins.media-keys custom-keybindings ['/org/gnome/x/custom0/']\n"
    "org.gnome.settings-daemon.plugins.media-keys screensaver ['<Super>l']\n"
    "org.gnome.settings-daemon.plugins.media-keys home '<Super><Alt>h'\n"
    "org.gnome.desktop.interface gtk-theme 'Adwaita'\n";

TEST(GnomeOwnShortcuts, TheHolderIsNamedWithTheValueThatFreesIt) {
  // The listing lines are schema, key, then the value in GVariant text, as in kListing above.
  const auto listing = parseListing(kListing);
  struct Case {
    const char* accelerator;
    std::optional<Holder> holder;
  };
  // The freed value is the holder's value without the matched accelerator. A list of two keeps the
  // other entry, a list of one becomes [], and the plain string key home becomes ''. Nothing in
  // the listing holds Super+Alt+Space.
  const Case cases[] = {
      {"<Super><Shift>space",
       Holder{"org.gnome.desktop.wm.keybindings", "switch-input-source-backward", "['<Shift>XF86Keyboard']"}},
      {"<Super>space", Holder{"org.gnome.desktop.wm.keybindings", "switch-input-source", "['XF86Keyboard']"}},
      {"<Super>s", Holder{"org.gnome.shell.keybindings", "toggle-overview", "[]"}},
      {"<Super><Alt>h", Holder{"org.gnome.settings-daemon.plugins.media-keys", "home", "''"}},
      {"<Super><Alt>space", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    // Every accelerator in the cases parses, so the dereference is sound here.
    const auto holder = findHolder(listing, *parseAccelerator(c.accelerator));
    // Presence is asserted first, so the field comparisons below never read an empty holder.
    ASSERT_EQ(holder.has_value(), c.holder.has_value());
    if (!holder) continue;
    EXPECT_EQ(holder->schema, c.holder->schema);
    EXPECT_EQ(holder->key, c.holder->key);
    EXPECT_EQ(holder->freedValue, c.holder->freedValue);
  }
}

TEST(GnomeOwnShortcuts, TheProblemLineGivesBothWaysOut) {
  // The freed value is quoted verbatim into the gsettings command, inside double quotes. The
  // message offers super+shift+space as the other chord and super+alt+space as the one to rerun.
  EXPECT_EQ(problemForHolder(Chord::optionCommandSpace,
                             {"org.gnome.shell.keybindings", "toggle-overview", "['<Super>s']"}),
            "Alt+Super+Space is taken by GNOME's own shortcut org.gnome.shell.keybindings toggle-overview; choose "
            "another with `ulvo-zuvav-control set-shortcut super+shift+space`, or free GNOME's with `gsettings set "
            "org.gnome.shell.keybindings toggle-overview \"['<Super>s']\"` and then run `ulvo-zuvav-control "
            "set-shortcut super+alt+space`");
  // A value the shell would expand inside double quotes is given in single ones.
  EXPECT_NE(problemForHolder(Chord::shiftCommandSpace, {"s", "k", "['<Super>$']"}).find("`gsettings set s k '['\\''<Super>$'\\'']'`"),
            std::string::npos);
}

// --- Choice -----------------------------------------------------------------------------------

TEST(GnomeChoice, GnomeSessionsGetTheGnomeBackEndUnlessThePortalAnswers) {
  struct Case {
    const char* name;
    const char* waylandDisplay;
    const char* currentDesktop;
    bool portalOffers;
    LauncherHotKeyBackEnd expected;
  };
  // GNOME counts only as a whole element of the colon-separated desktop list, so ubuntu:GNOME
  // matches and GNOME-Classic:GNOMEX does not. A portal that answers wins over GNOME. An empty
  // Wayland display outside GNOME gives x11, while KDE on Wayland gets none.
  const Case cases[] = {
      {"GnomeWayland", "wayland-0", "GNOME", false, LauncherHotKeyBackEnd::gnome},
      {"UbuntuGnome", "wayland-0", "ubuntu:GNOME", false, LauncherHotKeyBackEnd::gnome},
      {"GnomeX11", "", "GNOME", false, LauncherHotKeyBackEnd::gnome},
      {"GnomeWithAPortal", "wayland-0", "GNOME", true, LauncherHotKeyBackEnd::portal},
      {"GnomeClassicIsNotGnome", "wayland-0", "GNOME-Classic:GNOMEX", false, LauncherHotKeyBackEnd::none},
      {"Kde", "wayland-0", "KDE", false, LauncherHotKeyBackEnd::none},
      {"X11Elsewhere", "", "XFCE", false, LauncherHotKeyBackEnd::x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The portal's answer is given as a callable that returns the case's flag.
    const LauncherSessionFacts facts{c.waylandDisplay, "", [&] { return c.portalOffers; }, ":0", c.currentDesktop};
    EXPECT_EQ(chooseLauncherHotKeyBackEnd(facts), c.expected);
  }
  wayland_test::ServiceDriver driver;
  const LauncherSessionFacts gnome{"wayland-0", "", [] { return false; }, ":0", "GNOME"};
  // The factory for a GNOME Wayland session with no portal builds the GNOME service, and its name
  // goes into the back-end line the launcher logs.
  const auto service = makeLauncherHotKeyService(driver.actor(), gnome);
  EXPECT_EQ(service->backEndName(), "GNOME");
  EXPECT_EQ(launcherHotKeyBackEndLine(*service), "Global shortcut back end: GNOME");
}

// --- The service on GLib's key-file back end ----------------------------------------------------

class GnomeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing gsettings fails the test instead of skipping it.
    if (!std::filesystem::exists("/usr/bin/gsettings")) GTEST_FAIL() << "gsettings is not installed (scripts/setup.sh)";
    // Saved before the setenv calls below, or TearDown would have nothing to restore.
    saved_ = {variable("GSETTINGS_BACKEND"), variable("XDG_CONFIG_HOME")};
    // The service's gsettings runs inherit our environment.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (work.path() / "config").c_str(), 1);
    // Built only after the environment is set: its gsettings runs inherit the key-file back end
    // and the configuration directory inside this test's temporary directory.
    service.emplace(driver.actor(), "/usr/bin/gsettings", "/opt/Ulvo Zuvav/bin/ulvo-zuvav-control");
    ASSERT_TRUE(service->start(driver.events()));
  }
  void TearDown() override {
    // Restored whether or not the test passed; the members are destroyed afterwards in reverse
    // order, service before driver, with work removed last.
    restore("GSETTINGS_BACKEND", saved_[0]);
    restore("XDG_CONFIG_HOME", saved_[1]);
  }
  // Keeps an unset variable apart from an empty one, so restore can unset it again.
  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // gsettings run by the test itself, on the same key file; its output without the last newline.
  static std::string gsettings(const std::vector<std::string>& arguments) {
    // The 20-second deadline is absolute. A failed run is recorded by EXPECT and yields empty text
    // instead of ending the test.
    auto out = launcherRunTool("/usr/bin/gsettings", arguments, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(out) << out.error();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::vector<std::string> customList() {
    // An unreadable value becomes a list that matches no expectation, so the comparison fails
    // visibly.
    return gvariantStrings(gsettings({"get", std::string(kMediaKeysSchema), "custom-keybindings"})).value_or(
        std::vector<std::string>{"<unreadable>"});
  }
  void setCustomList(const std::vector<std::string>& paths) {
    gsettings({"set", std::string(kMediaKeysSchema), "custom-keybindings", gvariantStringArray(paths)});
  }
  std::string entryKey(std::string_view path, const char* key) {
    // The relocatable custom-shortcut schema is addressed as schema:path.
    return gsettings({"get", std::string(kCustomKeybindingSchema) + ":" + std::string(path), key});
  }
  void setEntry(std::string_view path, const char* name, const char* binding) {
    gsettings({"set", std::string(kCustomKeybindingSchema) + ":" + std::string(path), "name", gvariantString(name)});
    // Each entry needs name, command and binding; the command is never run here.
    gsettings({"set", std::string(kCustomKeybindingSchema) + ":" + std::string(path), "command", "'true'"});
    gsettings({"set", std::string(kCustomKeybindingSchema) + ":" + std::string(path), "binding", gvariantString(binding)});
  }
  // Binds and runs the loop to the answer.
  LauncherHotKeyBinding bind(Chord chord) {
    const auto before = driver.bindings.size();
    // Binding always answers asynchronously; the result comes from the driver once the loop has
    // delivered one more binding.
    EXPECT_EQ(service->bind(chord), LauncherBindResult::pending);
    EXPECT_TRUE(driver.runUntilBindings(before + 1));
    // A default binding stands in when nothing arrived, and the expectation above has already
    // failed.
    return driver.bindings.empty() ? LauncherHotKeyBinding{} : driver.bindings.back();
  }

  testsupport::TemporaryDirectory work;
  wayland_test::ServiceDriver driver;
  std::optional<LauncherGnomeHotKeyService> service;
  std::array<std::optional<std::string>, 2> saved_;
};

const std::string kUserA = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
// A path no tool of GNOME's would make, kept byte for byte all the same.
const std::string kUserB = "/org/example/it's custom/";
const std::string kOwn(kOwnEntryPath);

TEST_F(GnomeServiceTest, BindKeepsTheUsersEntriesAndReleaseTakesOnlyOurs) {
  setEntry(kUserA, "Terminal", "<Super>t");
  setCustomList({kUserA, kUserB});

  // The key file holds no GNOME values, so the schemas' defaults decide, and they hold this chord.
  const auto bound = bind(Chord::shiftCommandSpace);
  // The key file holds no value of GNOME's own, so the schemas' defaults apply: GNOME 43 binds
  // Super+Shift+Space itself.
  EXPECT_FALSE(bound.isBound);
  EXPECT_TRUE(bound.problem.starts_with("Shift+Super+Space is taken by GNOME's own shortcut "
                                        "org.gnome.desktop.wm.keybindings switch-input-source-backward;"))
      << bound.problem;
  // A refused bind writes nothing, so the user's list is exactly as it was set.
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kUserB}));

  const auto other = bind(Chord::optionCommandSpace);
  EXPECT_TRUE(other.isBound) << other.problem;
  EXPECT_EQ(other.trigger, "Alt+Super+Space");
  // Our entry is appended after the user's, at kOwnEntryPath.
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kUserB, kOwn}));
  // The binding is written with Super before Alt, not in the chord's display order.
  EXPECT_EQ(entryKey(kOwn, "binding"), "'<Super><Alt>space'");
  // The installed path contains a space, so the command carries it shell-quoted, followed by
  // press.
  EXPECT_EQ(gvariantStrings(entryKey(kOwn, "command")),
            std::vector<std::string>{"'/opt/Ulvo Zuvav/bin/ulvo-zuvav-control' press"});

  // Bound again (a configure, a launcher after a crash): the same entry, not a second one.
  EXPECT_TRUE(bind(Chord::optionCommandSpace).isBound);
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kUserB, kOwn}));

  // Release removes our path from the list and puts our entry's binding back to its default, ''.
  EXPECT_TRUE(service->release());
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kUserB}));
  EXPECT_EQ(entryKey(kOwn, "binding"), "''");
  EXPECT_EQ(entryKey(kUserA, "binding"), "'<Super>t'");
  EXPECT_EQ(entryKey(kUserA, "name"), "'Terminal'");
  // Nothing of ours left to release.
  EXPECT_TRUE(service->release());
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kUserB}));
}

TEST_F(GnomeServiceTest, AChordTheUserBoundToACustomShortcutIsLeftToIt) {
  setEntry(kUserA, "Launcher of mine", "<Alt><Super>space");
  // Our path is listed twice around the user's entry, so the cleanup can be seen to remove every
  // copy.
  setCustomList({kOwn, kUserA, kOwn});  // ours twice: left by an older launcher

  // The user's binding is written Alt before Super; it still clashes because chords are compared
  // after parsing.
  const auto bound = bind(Chord::optionCommandSpace);
  EXPECT_FALSE(bound.isBound);
  // For a custom shortcut, the message names the entry's name and path and points to GNOME
  // Settings, not to gsettings.
  EXPECT_EQ(bound.problem,
            "Alt+Super+Space is taken by the custom shortcut \"Launcher of mine\" (" + kUserA +
                "); choose another with `ulvo-zuvav-control set-shortcut super+shift+space`, or change that one in "
                "GNOME Settings (Keyboard, Custom Shortcuts) and then run `ulvo-zuvav-control set-shortcut "
                "super+alt+space`");
  // Whatever of ours was there is gone; the user's entry is not touched.
  EXPECT_EQ(customList(), std::vector<std::string>{kUserA});
  EXPECT_EQ(entryKey(kUserA, "binding"), "'<Alt><Super>space'");
}

TEST_F(GnomeServiceTest, OurEntryListedTwiceIsListedOnceAfterABind) {
  setCustomList({kOwn, kUserA, kOwn});
  EXPECT_TRUE(bind(Chord::optionCommandSpace).isBound);
  // Both copies collapse into one, placed after the user's entry.
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserA, kOwn}));
}

TEST(GnomeServiceFailures, ASettingsToolThatFailsIsReportedAndNothingIsBound) {
  wayland_test::ServiceDriver driver;
  {
    LauncherGnomeHotKeyService missing(driver.actor(), "/nonexistent/gsettings", "/usr/bin/true");
    // Start does not run the tool, so a missing program only shows up when settings are first
    // read.
    ASSERT_TRUE(missing.start(driver.events()));
    EXPECT_EQ(missing.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
    ASSERT_TRUE(driver.runUntilBindings(1));
    EXPECT_FALSE(driver.bindings.back().isBound);
    EXPECT_TRUE(driver.bindings.back().problem.starts_with("GNOME's keyboard settings could not be read: gsettings "
                                                          "list-recursively: not started: "))
        << driver.bindings.back().problem;
    // A release that cannot read the list reports failure.
    EXPECT_FALSE(missing.release()) << "what cannot be read cannot be released";
  }
  {
    // A tool that answers with a failure.
    LauncherGnomeHotKeyService failing(driver.actor(), "/bin/false", "/usr/bin/true");
    ASSERT_TRUE(failing.start(driver.events()));
    (void)failing.bind(Chord::shiftCommandSpace);
    // The driver's bindings accumulate across both services, so this waits for the second.
    ASSERT_TRUE(driver.runUntilBindings(2));
    EXPECT_EQ(driver.bindings.back().problem,
              "GNOME's keyboard settings could not be read: false list-recursively: exited with status 1");
  }
}

TEST(GnomeServiceFailures, AnAnswerForABindThatWasReleasedIsDropped) {
  wayland_test::ServiceDriver driver;
  // The tool fails immediately, so only the answer's timing matters here.
  LauncherGnomeHotKeyService service(driver.actor(), "/bin/false", "/usr/bin/true");
  ASSERT_TRUE(service.start(driver.events()));
  (void)service.bind(Chord::shiftCommandSpace);
  (void)service.release();
  // The release came before the loop ran; draining the queued work shows that the late answer is
  // never reported.
  driver.drain();
  EXPECT_TRUE(driver.bindings.empty());
}

}  // namespace
