// The real launcher from the assembled bundle on a real, headless GNOME 43 (gnome-shell and
// gsd-media-keys), run with the session by an unprivileged user: the launcher binds its shortcut as a
// custom keyboard shortcut in GNOME's settings, gsd-media-keys grabs it through gnome-shell and runs
// `ulvo-zuvav-control press` on a press, which mutter's remote desktop API delivers. The demo main
// application and ulvo-zuvav-control are the other side.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "gnome/support/GnomeSession.hpp"
#include "linux/LauncherGnomeKeybindings.hpp"
#include "support/LauncherBundleSandbox.hpp"

namespace {

using namespace gnome_test;
using launchersandbox::LauncherBundleSandbox;
using wayland_test::countOccurrences;
using wayland_test::Process;
using wayland_test::runToEnd;
using wayland_test::waitForText;
namespace keys = launchergnome;

const std::filesystem::path kToolDirectory = ULVO_ZUVAV_BINARY_DIR "/tools";
const std::string kMediaKeys(keys::kMediaKeysSchema);
const std::string kOwnPath(keys::kOwnEntryPath);
// A custom shortcut of the user's own, which everything the launcher does must leave as it is.
const std::string kUserPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
const std::vector<std::pair<std::string, std::string>> kUserEntry{
    {"name", "'Terminal'"}, {"command", "'gnome-terminal --window'"}, {"binding", "'<Super>t'"}};

class LauncherOnGnomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingGnomeParts()) FAIL() << *missing;
    auto started = GnomeSession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    sandbox.emplace(work.path(), ".gnome" + std::to_string(::getpid()), LauncherBundleSandbox::Home::session);
    ASSERT_EQ(sandbox->failure(), "");
  }
  void TearDown() override {
    for (auto& launcher : launchers) launcher.stop();
    if (sandbox) sandbox->endMainApplications();
    if (HasFailure()) {
      for (std::size_t i = 0; i < launchers.size(); ++i) {
        std::printf("--- launcher %zu\n%s\n", i, testsupport::readFile(launcherLog(i)).c_str());
      }
      std::printf("--- gsd-media-keys\n%s\n", testsupport::readFile(work.path() / "gsd-media-keys.log").c_str());
    }
    session.reset();
  }

  std::vector<std::string> environment() const {
    // ulvo-zuvav-control is found on PATH, as the package installs it in /usr/bin.
    return session->clientEnvironment({{"PATH", kToolDirectory.string() + ":/usr/bin:/bin"}});
  }
  std::filesystem::path launcherLog(std::size_t index) const {
    return work.path() / ("launcher-" + std::to_string(index) + ".log");
  }
  // Starts one more launcher; its log is launcherLog(index).
  std::size_t startLauncher() {
    const std::size_t index = launchers.size();
    auto started = Process::spawn({sandbox->launcherProgram().string()}, environment(), launcherLog(index),
                                  GnomeSession::kUser);
    EXPECT_TRUE(started) << started.error();
    launchers.push_back(started ? std::move(*started) : Process());
    return index;
  }
  bool logged(std::size_t launcher, std::string_view text) { return waitForText(launcherLog(launcher), text); }

  // ulvo-zuvav-control as the session's user: exit status and what it printed.
  std::pair<std::optional<int>, std::string> tool(const std::vector<std::string>& arguments) {
    const auto output = work.path() / ("tool-" + std::to_string(++toolRuns) + ".log");
    std::vector<std::string> argv{(kToolDirectory / "ulvo-zuvav-control").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto status = runToEnd(argv, environment(), output, GnomeSession::kUser);
    return {status, testsupport::readFile(output)};
  }

  std::filesystem::path appLog() const {
    return launchersandbox::storeIn(session->home()) / "demo-app.log";
  }

  std::vector<std::string> customList() const {
    const auto value = session->gsettings({"get", kMediaKeys, "custom-keybindings"});
    if (!value) return {"<unreadable>"};
    return keys::gvariantStrings(*value).value_or(std::vector<std::string>{"<not a list>"});
  }
  std::string entryKey(const std::string& path, const std::string& key) const {
    auto value = session->gsettings({"get", std::string(keys::kCustomKeybindingSchema) + ":" + path, key});
    if (!value) return "<unreadable>";
    while (!value->empty() && value->back() == '\n') value->pop_back();
    return *value;
  }
  void addUserEntry() const {
    for (const auto& [key, value] : kUserEntry) {
      ASSERT_TRUE(session->gsettings({"set", std::string(keys::kCustomKeybindingSchema) + ":" + kUserPath, key, value}));
    }
    ASSERT_TRUE(session->gsettings({"set", kMediaKeys, "custom-keybindings", "['" + kUserPath + "']"}));
  }
  void expectUserEntryUntouched() const {
    for (const auto& [key, value] : kUserEntry) EXPECT_EQ(entryKey(kUserPath, key), value) << key;
  }
  // The tool plays the main application for the stop: the demo one must not take the acknowledgement.
  void stopWithHandshake(std::size_t launcher) {
    sandbox->endMainApplications();
    ASSERT_EQ(tool({"stop", "--timeout", "20"}).first, 0);
    EXPECT_EQ(launchers[launcher].wait(), 0);
    EXPECT_TRUE(logged(launcher, "Verified termination request received"));
  }

  testsupport::TemporaryDirectory work;
  std::optional<GnomeSession> session;
  std::optional<LauncherBundleSandbox> sandbox;
  std::vector<Process> launchers;
  int toolRuns = 0;
};

TEST_F(LauncherOnGnomeTest, TheClashIsNamedTheOtherChordPressesOnceAndTheStopLeavesOnlyTheUsersEntry) {
  addUserEntry();
  const std::size_t launcher = startLauncher();
  ASSERT_TRUE(logged(launcher, "Global shortcut back end: GNOME"));
  // GNOME 43 binds Super+Shift+Space itself (previous input source): gsd would lose the grab
  // silently, so nothing is written and the user is told where the chord is held and the ways out.
  ASSERT_TRUE(logged(launcher, "Global shortcut registration failed"));
  EXPECT_EQ(countOccurrences(launcherLog(launcher), "Global shortcut registered"), 0);
  const auto [statusCode, status] = tool({"status"});
  EXPECT_EQ(statusCode, 0);
  EXPECT_NE(status.find("shortcut problem: Shift+Super+Space is taken by GNOME's own shortcut "
                        "org.gnome.desktop.wm.keybindings switch-input-source-backward; choose another with "
                        "`ulvo-zuvav-control set-shortcut super+alt+space`, or free GNOME's with `gsettings set "
                        "org.gnome.desktop.wm.keybindings switch-input-source-backward \"['<Shift>XF86Keyboard']\"` "
                        "and then run `ulvo-zuvav-control set-shortcut super+shift+space`\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(customList(), std::vector<std::string>{kUserPath});
  EXPECT_EQ(session->gsettings({"get", "org.gnome.desktop.wm.keybindings", "switch-input-source-backward"}),
            "['<Shift><Super>space', '<Shift>XF86Keyboard']\n")
      << "GNOME's own binding is never changed";

  AcceleratorGrabWatch grabs(session->busAddress());
  ASSERT_TRUE(grabs.isWatching());
  ASSERT_EQ(tool({"set-shortcut", "option-command-space"}).first, 0);
  ASSERT_TRUE(grabs.waitForGrab("<Super><Alt>space")) << "gnome-shell granted the grab gsd-media-keys asked for";
  ASSERT_TRUE(logged(launcher, "Global shortcut bound by the desktop as Alt+Super+Space"));
  EXPECT_EQ(countOccurrences(launcherLog(launcher), "Global shortcut registered"), 1);
  EXPECT_NE(tool({"status"}).second.find("back end: GNOME (trigger Alt+Super+Space)\n"), std::string::npos);
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserPath, kOwnPath}));
  // The tool's path quoted for GLib's shell parser, which gsd runs the command through.
  EXPECT_EQ(keys::gvariantStrings(entryKey(kOwnPath, "command")),
            std::vector<std::string>{"'" + (kToolDirectory / "ulvo-zuvav-control").string() + "' press"});
  expectUserEntryUntouched();

  NotificationServer notifications(session->busAddress());
  ASSERT_TRUE(notifications.isServing());
  ASSERT_TRUE(session->press({kSuperL, kAltL, kSpace}));
  ASSERT_TRUE(logged(launcher, "Global shortcut received; toggle queued"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));
  // The demo main application shows the press on the desktop.
  EXPECT_TRUE(notifications.waitForBody("Shown")) << ::testing::PrintToString(notifications.bodies);

  stopWithHandshake(launcher);
  // The stop released the shortcut: our path is out of the list and our entry's keys are back to
  // their defaults; the user's entry is as it was.
  EXPECT_EQ(customList(), std::vector<std::string>{kUserPath});
  EXPECT_EQ(entryKey(kOwnPath, "binding"), "''");
  EXPECT_EQ(entryKey(kOwnPath, "command"), "''");
  expectUserEntryUntouched();
  EXPECT_EQ(countOccurrences(launcherLog(launcher), "Global shortcut received; toggle queued"), 1);
  EXPECT_EQ(countOccurrences(appLog(), "\"kind\":\"toggle\""), 1);
}

TEST_F(LauncherOnGnomeTest, ALauncherStartedAfterACrashReusesItsEntryAndIsPressed) {
  addUserEntry();
  // Chosen before any launcher runs: the configuration document is read at start.
  ASSERT_EQ(tool({"set-shortcut", "super+alt+space"}).first, 0);
  {
    AcceleratorGrabWatch grabs(session->busAddress());
    const std::size_t first = startLauncher();
    ASSERT_TRUE(grabs.waitForGrab("<Super><Alt>space"));
    ASSERT_TRUE(logged(first, "Global shortcut bound by the desktop as Alt+Super+Space"));
    // Killed: no release, the entry stays in GNOME's settings.
    ::kill(launchers[first].pid(), SIGKILL);
    (void)launchers[first].wait();
    EXPECT_EQ(customList(), (std::vector<std::string>{kUserPath, kOwnPath}));
  }

  AcceleratorGrabWatch grabs(session->busAddress());
  const std::size_t second = startLauncher();
  // The entry is rewritten, not added again, and the rewrite has gsd grab it anew.
  ASSERT_TRUE(grabs.waitForGrab("<Super><Alt>space"));
  ASSERT_TRUE(logged(second, "Global shortcut bound by the desktop as Alt+Super+Space"));
  EXPECT_EQ(customList(), (std::vector<std::string>{kUserPath, kOwnPath}));
  expectUserEntryUntouched();

  ASSERT_TRUE(session->press({kSuperL, kAltL, kSpace}));
  ASSERT_TRUE(logged(second, "Global shortcut received; toggle queued"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));

  stopWithHandshake(second);
  EXPECT_EQ(customList(), std::vector<std::string>{kUserPath});
  expectUserEntryUntouched();
}

}  // namespace
