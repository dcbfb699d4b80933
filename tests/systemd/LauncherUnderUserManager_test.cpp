// The launcher from the assembled bundle as the packaged user service, under a real systemd user
// manager: a press launches the main application into a scope of its own in app.slice, stopping the
// launcher's unit leaves the application running, and the next launcher's running check finds it in
// its scope.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "launcher/support/Xvfb.hpp"
#include "linux/LauncherSystemdScope.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "systemd/support/UserManager.hpp"

namespace {

using namespace systemd_test;
using launchersandbox::kTool;
using launchersandbox::LauncherBundleSandbox;
using wayland_test::runToEnd;
using wayland_test::waitForText;

const std::filesystem::path kBuiltUnit = ULVO_ZUVAV_BINARY_DIR "/packaging/ulvo-zuvav-launcher.service";
constexpr const char* kUnit = "ulvo-zuvav-launcher.service";

pid_t parentOf(pid_t pid) {
  const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nPPid:\t");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7));
}

// The running copies of the application at `executable`: a child it has forked and not yet exec'd
// (the demo application starts a notification this way) carries the same command line, and is not
// one.
std::vector<pid_t> applicationsAt(const std::filesystem::path& executable) {
  const auto all = launchersandbox::processesNaming(executable);
  std::vector<pid_t> applications;
  for (pid_t pid : all) {
    if (std::ranges::find(all, parentOf(pid)) == all.end()) applications.push_back(pid);
  }
  return applications;
}

class LauncherUnderUserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingUserManagerParts()) FAIL() << *missing;
    identifier = "com.tarnwheel.ulvo.zuvav.systemd" + std::to_string(::getpid());
    sandbox.emplace(work.path(), ".systemd" + std::to_string(::getpid()), LauncherBundleSandbox::Home::session);
    ASSERT_EQ(sandbox->failure(), "");
    auto started = UserManager::start(work.path());
    ASSERT_TRUE(started) << started.error();
    manager.emplace(std::move(*started));
    // The display of the login, which a desktop hands to its user manager.
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    xvfb.emplace(std::move(*server));
    ASSERT_EQ(manager->systemctl({"set-environment", "DISPLAY=" + xvfb->displayName()}), 0);
    installUnit();
  }
  void TearDown() override {
    if (manager) (void)manager->systemctl({"stop", kUnit});
    if (sandbox) sandbox->endMainApplications();
    if (HasFailure()) {
      std::printf("--- launcher\n%s\n--- systemctl\n%s\n--- systemd\n%s\n", testsupport::readFile(launcherLog()).c_str(),
                  testsupport::readFile(work.path() / "systemctl.log").c_str(),
                  testsupport::readFile(work.path() / "systemd.log").c_str());
    }
    manager.reset();
    xvfb.reset();
  }

  // The unit the package installs, as built, in the user's unit directory; a drop-in points it at
  // the test's bundle and sends its output to a file (there is no journal here).
  void installUnit() {
    const auto units = manager->home() / ".config/systemd/user";
    std::filesystem::create_directories(units / (std::string(kUnit) + ".d"));
    std::filesystem::copy_file(kBuiltUnit, units / kUnit);
    std::ofstream(units / (std::string(kUnit) + ".d") / "test.conf")
        << "[Service]\nExecStart=\nExecStart=\"" << sandbox->launcherProgram().string()
        << "\"\nStandardOutput=append:" << launcherLog().string() << "\nStandardError=append:"
        << launcherLog().string() << "\n";
    for (auto path = units; path != manager->home(); path = path.parent_path()) {
      ::chown(path.c_str(), UserManager::kUser, UserManager::kUser);
    }
    ::chown(launcherLog().c_str(), UserManager::kUser, UserManager::kUser);
    ASSERT_EQ(manager->systemctl({"daemon-reload"}), 0);
  }

  std::filesystem::path launcherLog() const { return work.path() / "launcher.log"; }
  bool logged(std::string_view text) { return waitForText(launcherLog(), text); }
  std::optional<int> tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kTool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, manager->userEnvironment(), work.path() / "tool.log", UserManager::kUser);
  }
  std::filesystem::path appLog() const {
    return launchersandbox::storeIn(manager->home()) / "demo-app.log";
  }

  testsupport::TemporaryDirectory work;
  std::optional<LauncherBundleSandbox> sandbox;
  std::string identifier;
  std::optional<UserManager> manager;
  std::optional<Xvfb> xvfb;
};

TEST_F(LauncherUnderUserManagerTest, ThePressedAppRunsInItsOwnScopeAndOutlivesTheLaunchersUnit) {
  std::ofstream(launcherLog()).close();
  ::chown(launcherLog().c_str(), UserManager::kUser, UserManager::kUser);
  ASSERT_EQ(manager->systemctl({"start", kUnit}), 0);
  ASSERT_TRUE(logged("Global shortcut registered"));
  // The press command (what a desktop's own shortcut runs) stands in for the key: the road from
  // the press to the launch is the same.
  ASSERT_EQ(tool({"press"}), 0);
  ASSERT_TRUE(logged("Exact app launch completed"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));

  const auto apps = applicationsAt(sandbox->mainApplicationDirectory() / "Ulvo Zuvav");
  ASSERT_EQ(apps.size(), 1u);
  const pid_t app = apps.front();
  const std::string scope = UserManager::cgroupOf(app);
  const std::string prefix = "/app.slice/" + launcherAppScopePrefix(identifier);
  EXPECT_NE(scope.find(prefix), std::string::npos) << scope;
  EXPECT_TRUE(scope.ends_with(".scope")) << scope;

  // Stopping the launcher's unit ends the launcher only.
  ASSERT_EQ(manager->systemctl({"stop", kUnit}), 0);
  EXPECT_NE(manager->systemctl({"is-active", kUnit}), 0);
  EXPECT_EQ(::kill(app, 0), 0) << "the application went with the launcher's unit";
  EXPECT_EQ(UserManager::cgroupOf(app), scope);

  // A new launcher finds the application in its scope: the press is a toggle for it, not a launch.
  ASSERT_EQ(manager->systemctl({"start", kUnit}), 0);
  ASSERT_TRUE(waitForText(launcherLog(), "Global shortcut registered"));
  ASSERT_EQ(tool({"press"}), 0);
  ASSERT_TRUE(logged("Toggle delivered to the running app; launch skipped"));
  EXPECT_EQ(applicationsAt(sandbox->mainApplicationDirectory() / "Ulvo Zuvav"), std::vector<pid_t>{app});
}

}  // namespace
