// The real launcher from the assembled bundle on real Wayland desktops: KDE
// Plasma (through the GlobalShortcuts portal, with an X server on DISPLAY as
// Xwayland would give) and headless sway (run, with the launcher, by an
// unprivileged user). Pressed through the compositors' own input paths; the
// demo main application and ulvo-zuvav-control are the other side.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "launcher/support/MappedLibraries.hpp"
#include "launcher/support/Xvfb.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "wayland/support/WaylandSessions.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace wayland_test;
using launchersupport::kSystemdLibraries;
using launchersupport::kXcbLibraries;
using launchersupport::mappedLibraries;
using launchersandbox::kTool;
using launchersandbox::LauncherBundleSandbox;

const std::vector<int> kSuperShiftSpace{kKeyLeftMeta, kKeyLeftShift, kKeySpace};
const std::vector<int> kSuperAltSpace{kKeyLeftMeta, kKeyLeftAlt, kKeySpace};

// Whether some X client holds a passive grab of Super+Shift+Space on the
// display: our own grab of it succeeds only when none does.
bool isSuperShiftSpaceGrabbedOn(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return false;
  static bool refused;
  refused = false;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  XGrabKey(display, space, Mod4Mask | ShiftMask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return refused;
}

class LauncherOnWaylandTest : public ::testing::Test {
 protected:
  // A private copy of the bundle under an identifier of its own, readable by
  // `user`: the running check goes by identifier.
  void copyBundle() {
    sandbox.emplace(work.path(), ".wayland" + std::to_string(::getpid()), LauncherBundleSandbox::Home::session);
    ASSERT_EQ(sandbox->failure(), "");
  }
  void TearDown() override {
    launcher.stop();
    if (sandbox) sandbox->endMainApplications();
    if (HasFailure()) {
      std::printf("--- launcher\n%s\n--- tool\n%s\n", testsupport::readFile(launcherLog()).c_str(),
                  testsupport::readFile(work.path() / "tool.log").c_str());
    }
  }

  std::filesystem::path launcherLog() const { return work.path() / "launcher.log"; }
  bool logged(std::string_view text) { return waitForText(launcherLog(), text); }

  testsupport::TemporaryDirectory work;
  std::optional<LauncherBundleSandbox> sandbox;
  Process launcher;
};

// --- KDE Plasma --------------------------------------------------------------------------

class LauncherOnKdeTest : public LauncherOnWaylandTest {
 protected:
  void SetUp() override {
    if (auto missing = missingKdeParts()) FAIL() << *missing;
    auto started = KdeSession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    xvfb.emplace(std::move(*server));
    copyBundle();
  }
  void TearDown() override {
    LauncherOnWaylandTest::TearDown();
    session.reset();
  }

  std::vector<std::string> environment() const {
    return session->clientEnvironment({{"DISPLAY", xvfb->displayName()}, {"JOURNAL_STREAM", ""}});
  }
  void startLauncher() {
    auto started = Process::spawn({sandbox->launcherProgram().string()}, environment(), launcherLog());
    ASSERT_TRUE(started) << started.error();
    launcher = std::move(*started);
  }
  std::optional<int> tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kTool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, environment(), work.path() / "tool.log");
  }
  std::filesystem::path appLog() const { return launchersandbox::storeIn(work.path() / "home") / "demo-app.log"; }

  std::optional<KdeSession> session;
  std::optional<Xvfb> xvfb;
};

TEST_F(LauncherOnKdeTest, APressTogglesThroughThePortalAndNoXGrabIsTaken) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut back end: GlobalShortcuts portal"));
  ASSERT_TRUE(logged("Global shortcut bound by the desktop as Meta+Shift+Space"));
  EXPECT_EQ(countOccurrences(launcherLog(), "Global shortcut registered"), 1);
  // The portal back end speaks D-Bus itself: no D-Bus library or what it
  // needs is mapped (each would cost private memory). Nor libxcb, though an
  // X server is on DISPLAY: only the X11 back end loads it.
  EXPECT_EQ(mappedLibraries(launcher.pid(), kSystemdLibraries), std::vector<std::string>{});
  EXPECT_EQ(mappedLibraries(launcher.pid(), kXcbLibraries), std::vector<std::string>{});
  // Under Wayland the X server on DISPLAY (Xwayland's place) is left alone.
  EXPECT_FALSE(isSuperShiftSpaceGrabbedOn(xvfb->displayName()));

  ASSERT_TRUE(session->press({kSuperShiftSpace}));
  ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
  ASSERT_TRUE(logged("Exact app launch completed"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));
  ASSERT_TRUE(session->press({kSuperShiftSpace}));
  ASSERT_TRUE(logged("Toggle delivered to the running app; launch skipped"));
}

TEST_F(LauncherOnKdeTest, SetShortcutRebindsAndStopReleasesAndCompletes) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut bound by the desktop as Meta+Shift+Space"));
  ASSERT_EQ(tool({"set-shortcut", "option-command-space"}), 0);
  ASSERT_TRUE(logged("Global shortcut bound by the desktop as Meta+Alt+Space"));
  ASSERT_TRUE(session->press({kSuperAltSpace}));
  ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));

  // The tool plays the main application for the stop: the demo one must not
  // take the acknowledgement.
  sandbox->endMainApplications();
  ASSERT_EQ(tool({"stop", "--timeout", "20"}), 0);
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_TRUE(logged("Verified termination request received"));
  EXPECT_EQ(countOccurrences(launcherLog(), "Global shortcut received; toggle queued"), 1);
}

// --- sway ------------------------------------------------------------------------------------

class LauncherOnSwayTest : public LauncherOnWaylandTest {
 protected:
  void SetUp() override {
    if (auto missing = missingSwayParts()) FAIL() << *missing;
    auto started = SwaySession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    copyBundle();
  }
  void TearDown() override {
    LauncherOnWaylandTest::TearDown();
    session.reset();
  }

  std::vector<std::string> environment() const { return session->clientEnvironment({{"JOURNAL_STREAM", ""}}); }
  void startLauncher() {
    auto started = Process::spawn({sandbox->launcherProgram().string()}, environment(), launcherLog(),
                                  SwaySession::kUser);
    ASSERT_TRUE(started) << started.error();
    launcher = std::move(*started);
  }
  std::optional<int> tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kTool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, environment(), work.path() / "tool.log", SwaySession::kUser);
  }
  std::filesystem::path appLog() const { return launchersandbox::storeIn(session->home()) / "demo-app.log"; }

  std::optional<SwaySession> session;
};

TEST_F(LauncherOnSwayTest, APressTogglesAndTheStopReleasesTheBinding) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut back end: sway"));
  ASSERT_TRUE(logged("Global shortcut bound by the desktop as Mod4+Shift+space, in place of sway's own binding"));
  // Asking for the portal loaded no D-Bus library, and sway's IPC no libxcb.
  EXPECT_EQ(mappedLibraries(launcher.pid(), kSystemdLibraries), std::vector<std::string>{});
  EXPECT_EQ(mappedLibraries(launcher.pid(), kXcbLibraries), std::vector<std::string>{});

  ASSERT_TRUE(session->press({"logo", "shift"}, "space"));
  ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));

  sandbox->endMainApplications();
  ASSERT_EQ(tool({"stop", "--timeout", "20"}), 0);
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_TRUE(logged("Verified termination request received"));
  // The runtime binding went with the release: sway no longer names us on it.
  ASSERT_EQ(session->swaymsg({"unbindsym", "Mod4+Shift+space"}), 2) << "nothing left to unbind";
}

// The launcher's environment names the sway that went away: it says so and
// exits with a failure, for whatever starts it with the next sway.
TEST_F(LauncherOnSwayTest, LosingSwayEndsTheLauncherForARestart) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut bound by the desktop as Mod4+Shift+space"));
  ASSERT_TRUE(session->restart());
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_TRUE(logged("sway IPC connection lost (sway exited or restarted); exiting so that the service restarts the "
                     "launcher"));
}

}  // namespace
