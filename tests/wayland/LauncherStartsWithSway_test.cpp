// The package's way of starting the launcher with sway, as a user who
// installed it meets it: Debian's own /etc/sway/config, whose include of
// /etc/sway/config.d/* brings the package's snippet (`exec
// ulvo-zuvav-launcher`), and `ulvo-zuvav-launcher` on PATH as the package's
// link into the bundle. Nothing but sway starts the launcher, so its standard
// error is sway's: the test reads sway's log. Headless sway runs as an
// unprivileged user and is pressed with wtype.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;
using launchersandbox::LauncherBundleSandbox;

const std::filesystem::path kStockConfig = "/etc/sway/config";
const std::string kStockInclude = "include /etc/sway/config.d/*";
const std::filesystem::path kPackagedSnippet = ULVO_ZUVAV_SOURCE_DIR "/packaging/ulvo-zuvav-launcher.sway";

// Debian's configuration with its include of the system's snippet directory
// pointed at `configDirectory`; every other line as shipped. Empty with
// `failure` set when there is no such configuration or include.
std::string stockConfigIncluding(const std::filesystem::path& configDirectory, std::string& failure) {
  std::ifstream in(kStockConfig);
  if (!in) {
    failure = kStockConfig.string() + " is missing (package sway, scripts/setup.sh)";
    return {};
  }
  std::ostringstream out;
  int includes = 0;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t");
    if (first != std::string::npos && line.substr(first, last - first + 1) == kStockInclude) {
      line = line.substr(0, first) + "include " + (configDirectory / "*").string();
      ++includes;
    }
    out << line << '\n';
  }
  if (includes == 0) {
    failure = kStockConfig.string() + " has no line \"" + kStockInclude +
              "\": the package's snippet would not be read";
    return {};
  }
  return out.str();
}

// The processes running `program` (by their executable, as sway's shell
// names the link on their command line); what ends the launcher sway started,
// which is no child of ours.
std::vector<pid_t> processesRunning(const std::filesystem::path& program) {
  std::vector<pid_t> pids;
  std::error_code missing;
  const auto wanted = std::filesystem::canonical(program, missing);
  if (missing) return pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == wanted) pids.push_back(std::stoi(name));
  }
  return pids;
}

// SIGTERM, then SIGKILL if it is still there after a safety net; returns once
// the process is gone (through a pidfd: it is not our child).
void terminateAndWait(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  ::kill(pid, SIGTERM);
  pollfd exited{pidfd, POLLIN, 0};
  if (::poll(&exited, 1, 10000) <= 0) launchersandbox::killAndWait(pid);
  ::close(pidfd);
}

class LauncherStartsWithSwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingSwayParts()) FAIL() << *missing;
    // The bundle first: the link on sway's PATH must lead somewhere when sway
    // runs its configuration.
    sandbox.emplace(work.path(), ".swaystart" + std::to_string(::getpid()), LauncherBundleSandbox::Home::session);
    ASSERT_EQ(sandbox->failure(), "");

    const auto configDirectory = work.path() / "config.d";
    ASSERT_EQ(configDirectory.string().find_first_of(" \t"), std::string::npos) << "sway's include splits on blanks";
    std::filesystem::create_directory(configDirectory);
    // Named as the package installs it.
    std::filesystem::copy_file(kPackagedSnippet, configDirectory / "ulvo-zuvav-launcher");
    std::string failure;
    const auto config = stockConfigIncluding(configDirectory, failure);
    ASSERT_EQ(failure, "");
    testsupport::writeFile(work.path() / "sway.config", config);

    // /usr/bin as the package makes it: the launcher as a relative link into
    // the bundle (it finds its bundle from its resolved executable), the tool
    // beside it.
    const auto bin = work.path() / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(std::filesystem::relative(sandbox->launcherProgram(), bin),
                                    bin / "ulvo-zuvav-launcher");
    std::filesystem::create_symlink(launchersandbox::kTool, bin / "ulvo-zuvav-control");
    for (const auto& path : {configDirectory, bin}) ::chmod(path.c_str(), 0755);
    for (const auto& path : {configDirectory / "ulvo-zuvav-launcher", work.path() / "sway.config"}) {
      ::chmod(path.c_str(), 0644);
    }

    const char* path = std::getenv("PATH");
    auto started = SwaySession::start(work.path(), work.path() / "sway.config",
                                      {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                       {"JOURNAL_STREAM", ""},
                                       {"XDG_CURRENT_DESKTOP", ""}});
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
  }

  void TearDown() override {
    if (sandbox) {
      for (pid_t pid : processesRunning(sandbox->launcherProgram())) terminateAndWait(pid);
      sandbox->endMainApplications();
    }
    session.reset();
    if (HasFailure()) std::printf("--- sway and what it started\n%s\n", testsupport::readFile(swayLog()).c_str());
  }

  std::filesystem::path swayLog() const { return work.path() / "sway.log"; }
  std::filesystem::path appLog() const { return launchersandbox::storeIn(session->home()) / "demo-app.log"; }

  testsupport::TemporaryDirectory work;
  std::optional<LauncherBundleSandbox> sandbox;
  std::optional<SwaySession> session;
};

TEST_F(LauncherStartsWithSwayTest, TheStockConfigurationStartsOneLauncherAndOnePressTogglesOnce) {
  ASSERT_TRUE(waitForText(swayLog(), "Global shortcut back end: sway"));
  ASSERT_TRUE(waitForText(swayLog(), "Global shortcut registered"));
  const auto launchers = processesRunning(sandbox->launcherProgram());
  ASSERT_EQ(launchers.size(), 1u) << "one launcher, started by sway's exec";

  ASSERT_TRUE(session->press({"logo", "shift"}, "space"));
  ASSERT_TRUE(waitForText(appLog(), "\"kind\":\"toggle\""));
  ASSERT_TRUE(waitForText(swayLog(), "Exact app launch completed"));

  // Ended before counting, so that a second toggle from the same press,
  // however late, would be in the logs.
  terminateAndWait(launchers.front());
  EXPECT_EQ(countOccurrences(swayLog(), "Global shortcut received; toggle queued"), 1);
  EXPECT_EQ(countOccurrences(appLog(), "\"kind\":\"toggle\""), 1);
  EXPECT_EQ(countOccurrences(swayLog(), "Global shortcut registered"), 1);
}

}  // namespace
