// The real launcher from the assembled bundle, on a private X server, pressed
// through XTEST (xdotool), with ulvo-zuvav-control and the demo main
// application as the other side. Each test has its own home, runtime
// directory and display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "control/support/TestSupport.hpp"
#include "launcher/support/MappedLibraries.hpp"
#include "launcher/support/Xvfb.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "tools/support/ChildProcess.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using launchersandbox::kTool;
using launchersandbox::LauncherBundleSandbox;
using testsupport::TemporaryDirectory;
using toolsupport::ChildProcess;
using toolsupport::runChild;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kMismatchedLauncher = ULVO_ZUVAV_BINARY_DIR "/tests/Ulvo_Zuvav_Launcher_mismatched_group";

int countLines(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

std::size_t countSubstrings(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Waits for a condition that another process brings about; the limit is a
// safety net only.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class LauncherEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    xvfb.emplace(std::move(*server));
    sandbox.emplace(work.path(), ".test" + std::to_string(::getpid()));
    ASSERT_EQ(sandbox->failure(), "");
  }
  void TearDown() override {
    if (launcher) launcher->sendSignal(SIGKILL);
    // The demo main application was started in its own session; end it.
    if (sandbox) sandbox->endMainApplications();
  }

  // The test's own display, none at all, or `display` named as it is.
  std::vector<std::string> environment(bool withDisplay = true, const std::string& display = "") const {
    auto env = sandbox->environment({{"DISPLAY", !display.empty() ? display : withDisplay ? xvfb->displayName() : ""}});
    // Never a desktop of the machine running the tests.
    std::erase_if(env, [](const std::string& v) { return v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("SWAYSOCK="); });
    if (!withDisplay) std::erase_if(env, [](const std::string& v) { return v.starts_with("DISPLAY="); });
    return env;
  }
  std::filesystem::path store() const { return sandbox->store(); }
  std::filesystem::path appLog() const { return store() / "demo-app.log"; }

  void startLauncher(bool withDisplay = true, std::filesystem::path program = {}, const std::string& display = "") {
    if (program.empty()) program = sandbox->launcherProgram();
    launcher.emplace(program, std::vector<std::string>{}, environment(withDisplay, display));
  }
  bool logged(std::string_view text) { return launcher->waitForError(text); }
  toolsupport::ChildOutcome tool(const std::vector<std::string>& arguments) {
    return runChild(kTool, arguments, environment());
  }
  void press(const std::string& keys) {
    auto outcome = runChild("/usr/bin/xdotool", {"key", keys}, environment());
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  }
  // Waits for the launcher to log its reaction to a press and the main
  // application to take it.
  int toggles() { return countLines(appLog(), "\"kind\":\"toggle\""); }

  TemporaryDirectory work;
  std::optional<LauncherBundleSandbox> sandbox;
  std::optional<Xvfb> xvfb;
  std::optional<ChildProcess> launcher;
};

TEST_F(LauncherEndToEndTest, APressLaunchesTheMainApplicationAndASecondIsDeliveredWithoutALaunch) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  press("super+shift+space");
  ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
  ASSERT_TRUE(logged("Exact app launch completed"));
  ASSERT_TRUE(eventually([&] { return toggles() == 1; }));
  press("super+shift+space");
  ASSERT_TRUE(logged("Toggle delivered to the running app; launch skipped"));
  EXPECT_TRUE(eventually([&] { return toggles() == 2; }));
  EXPECT_EQ(countLines(appLog(), "toggle"), 2);
  // One main application, not two.
  auto pgrep = runChild("/usr/bin/pgrep", {"-c", "-f", (sandbox->mainApplicationDirectory() / "Ulvo Zuvav").string()}, {});
  EXPECT_EQ(pgrep.out, "1\n");
}

TEST_F(LauncherEndToEndTest, ChangingTheShortcutMovesItAndLockKeysDoNotMatter) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  auto set = tool({"set-shortcut", "option-command-space"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  ASSERT_TRUE(logged("Shortcut configuration applied"));
  press("super+shift+space");  // the old chord: nothing
  press("alt+super+space");
  ASSERT_TRUE(logged("Exact app launch completed")) << launcher->err();
  ASSERT_TRUE(eventually([&] { return toggles() == 1; }));
  press("Num_Lock");
  press("alt+super+space");
  press("Num_Lock");
  press("Caps_Lock");
  press("alt+super+space");
  press("Caps_Lock");
  EXPECT_TRUE(eventually([&] { return toggles() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(toggles(), 3) << "the old chord must not have fired";
}

TEST_F(LauncherEndToEndTest, HoldingTheChordGivesOneToggle) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  ASSERT_EQ(runChild("/usr/bin/xdotool", {"keydown", "super+shift+space"}, environment()).exitStatus, 0);
  // Long enough for the server's autorepeat (600 ms delay, 40 ms interval).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(runChild("/usr/bin/xdotool", {"keyup", "space", "shift", "super"}, environment()).exitStatus, 0);
  ASSERT_TRUE(eventually([&] { return toggles() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(toggles(), 1);
  EXPECT_EQ(countLines(store() / "demo-app.log", "toggle"), 1);
}

TEST_F(LauncherEndToEndTest, AChordHeldByAnotherClientFailsRegistrationYetControlStillWorks) {
  Display* other = XOpenDisplay(xvfb->displayName().c_str());
  ASSERT_NE(other, nullptr);
  for (int code = 8; code < 256; ++code) {
    if (XkbKeycodeToKeysym(other, static_cast<KeyCode>(code), 0, 0) == XK_space) {
      XGrabKey(other, code, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    }
  }
  XSync(other, False);
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registration failed"));
  // The chord, that another program holds it, and the ways out; `status`
  // shows the same.
  const std::string problem =
      "Super+Shift+Space is held by another program on this X display; free it there, or choose Super+Alt+Space: "
      "ulvo-zuvav-control set-shortcut option-command-space";
  ASSERT_TRUE(logged(problem));
  EXPECT_THAT(tool({"status"}).out, HasSubstr("shortcut problem: " + problem));
  EXPECT_THAT(launcher->err(), Not(HasSubstr("Global shortcut registered")));
  auto stop = tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  auto outcome = launcher->finish();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
  launcher.reset();
  XCloseDisplay(other);
}

// Idle on X11 the launcher has no use for D-Bus: neither libsystemd nor a
// library it needs is mapped (each would cost private memory). libxcb is, as
// its back end loaded it, with what it needs.
TEST_F(LauncherEndToEndTest, AnIdleLauncherMapsLibxcbButNoLibsystemd) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  EXPECT_EQ(launchersupport::mappedLibraries(launcher->pid(), launchersupport::kSystemdLibraries),
            std::vector<std::string>{});
  EXPECT_EQ(launchersupport::mappedLibraries(launcher->pid(), launchersupport::kXcbLibraries),
            launchersupport::kXcbLibraries);
}

TEST_F(LauncherEndToEndTest, StopEndsTheLauncherCleanly) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  auto stop = tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  auto outcome = launcher->finish();
  launcher.reset();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Shortcut release acknowledged"));
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
}

// Alive without its X server the launcher could never hear a press again: it
// says why, before anything that follows from it, and exits with a failure,
// so that the service manager starts it anew.
TEST_F(LauncherEndToEndTest, WithoutItsDisplayTheLauncherExitsForARestart) {
  struct Case {
    const char* name;
    const char* display;  // "" for the test's own, which then dies
    const char* line;
  };
  // In this order: the second case ends the test's server.
  const Case cases[] = {
      {"a display name that cannot be parsed", "not-a-display",
       "X display unavailable (the display name \"not-a-display\" cannot be parsed); exiting so that the service "
       "restarts the launcher"},
      {"the display dies under it", "", "X display connection lost; exiting so that the service restarts the launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startLauncher(true, {}, c.display);
    if (*c.display == '\0') {
      ASSERT_TRUE(logged("Global shortcut registered"));
      xvfb->stop();
    }
    auto outcome = launcher->finish();
    launcher.reset();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_THAT(outcome.err, HasSubstr(c.line));
    EXPECT_EQ(countSubstrings(outcome.err, "exiting so that"), 1u) << outcome.err;
    if (*c.display != '\0') {
      // The cause first; what follows from it after.
      EXPECT_LT(outcome.err.find(c.line), outcome.err.find("Carbon event-handler installation failed")) << outcome.err;
      EXPECT_THAT(outcome.err, Not(HasSubstr("registration failed")));
    }
  }
}

// A service started before the session named its display: no back end can
// bind, yet the launcher stays, serves the press command and the stop, and
// says what to do.
TEST_F(LauncherEndToEndTest, WithNoDisplayNamedTheLauncherRunsOnTheBoundCommand) {
  startLauncher(false);
  ASSERT_TRUE(logged("No display is named (neither DISPLAY nor WAYLAND_DISPLAY is set), so no global shortcut can be "
                     "bound; running on the bound command: `ulvo-zuvav-control press` presses it"));
  // The record is written before this line, and the line after the one above.
  ASSERT_TRUE(logged("Global shortcut registration failed"));
  auto status = tool({"status"});
  EXPECT_THAT(status.out, HasSubstr("shortcut problem: No global shortcut can be bound here; bind the command "
                                    "`ulvo-zuvav-control press` to Super+Shift+Space in the desktop's keyboard "
                                    "settings"))
      << status.out << status.err;
  auto press = tool({"press"});
  EXPECT_EQ(press.exitStatus, 0) << press.err;
  ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
  ASSERT_TRUE(logged("Exact app launch completed"));
  sandbox->endMainApplications();
  auto stop = tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  auto outcome = launcher->finish();
  launcher.reset();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Global shortcut registered")));
  EXPECT_THAT(outcome.err, Not(HasSubstr("exiting so that")));
}

// The main application answers a prepare-stop with a terminate of the same
// identifier, often while the launcher is still busy with the prepare-stop;
// that must never read as an entry the launcher could not remove. Several
// rounds of the everyday sequence, each a launcher of its own.
TEST_F(LauncherEndToEndTest, TheEverydaySequenceNeverReportsAnEntryLeftBehind) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    startLauncher();
    ASSERT_TRUE(logged("Global shortcut registered"));
    press("super+shift+space");
    ASSERT_TRUE(logged("Global shortcut received; toggle queued"));
    ASSERT_TRUE(logged("Exact app launch completed"));
    sandbox->endMainApplications();
    ASSERT_EQ(tool({"set-shortcut", "option-command-space"}).exitStatus, 0);
    ASSERT_EQ(tool({"set-shortcut", "shift-command-space"}).exitStatus, 0);
    auto stop = tool({"stop", "--timeout", "20"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.err;
    auto outcome = launcher->finish();
    launcher.reset();
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("could not be removed"))) << outcome.err;
  }
}

TEST_F(LauncherEndToEndTest, SigtermRunsTheShutDownSequenceAndExitsZero) {
  startLauncher();
  ASSERT_TRUE(logged("Global shortcut registered"));
  launcher->sendSignal(SIGTERM);
  auto outcome = launcher->finish();
  launcher.reset();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, Not(HasSubstr("failed")));
}

TEST_F(LauncherEndToEndTest, AMismatchedApplicationGroupComesUpDegradedAndStaysUp) {
  startLauncher(true, kMismatchedLauncher);
  ASSERT_TRUE(logged("fault com.tarnwheel.ulvo.zuvav-launcher lifecycle Protected control container is unavailable, "
                     "so the global shortcut was not registered and control messages cannot be read: The protected "
                     "Ulvo Vazid control container is unavailable (Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav)."));
  press("super+shift+space");
  ASSERT_EQ(tool({"enqueue", "app-to-launcher", "configure"}).exitStatus, 0);
  ASSERT_EQ(tool({"post"}).exitStatus, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::kill(launcher->pid(), 0), 0) << "still up";
  launcher->sendSignal(SIGTERM);
  auto outcome = launcher->finish();
  launcher.reset();
  EXPECT_EQ(outcome.exitStatus, 0);
  // One line in all: nothing registered, nothing drained, nothing released.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  auto has = tool({"has", "configure", "app-to-launcher"});
  EXPECT_EQ(has.out, "true\n");
}

}  // namespace
