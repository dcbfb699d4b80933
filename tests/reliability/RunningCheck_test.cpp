// The running check of the real launcher where a user manager's cgroup
// layout exists, as a desktop session has it: the launcher runs in a
// private cgroup namespace whose root is a subtree made for the test, laid
// out as user.slice/user-UID.slice/user@UID.service/app.slice, in a private
// mount namespace where that subtree is the cgroup file system. A copy of
// the main application started from anywhere the desktop starts programs
// counts as running, whatever its unit is called.

#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reliability/support/Reliability.hpp"

namespace fs = std::filesystem;

namespace {

using reliability::LauncherSandbox;
using ::testing::HasSubstr;

constexpr std::string_view kSkipped = "Toggle delivered to the running app; launch skipped";
constexpr std::string_view kLaunched = "Exact app launch completed";

// Where the cgroup v2 hierarchy is mounted: alone, or beside v1 on a hybrid
// system.
std::optional<fs::path> cgroup2Mount() {
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs info {};
    if (::statfs(mount, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC) return fs::path(mount);
  }
  return std::nullopt;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A unit name as systemd escapes it: every byte but [A-Za-z0-9_.] as \xNN.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (kept) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

void endByPid(pid_t pid) {
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGKILL);
  if (pidFd < 0) return;
  // Readable once the process has exited; the limit is a safety net only.
  pollfd exited{pidFd, POLLIN, 0};
  while (::poll(&exited, 1, 10'000) < 0 && errno == EINTR) {
  }
  ::close(pidFd);
}

class RunningCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!reliability::isRoot()) GTEST_SKIP() << "needs root to make cgroups and namespaces";
    auto mount = cgroup2Mount();
    if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy";
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare(1)";
    mount_ = *mount;
    sandbox_ = std::make_unique<LauncherSandbox>();
    ASSERT_EQ(sandbox_->failure(), "");
    const std::string manifest = readText(sandbox_->work() / "Applications/Ulvo Zuvav.app/Contents/Info.desktop");
    const auto at = manifest.find("X-Bundle-Identifier=");
    ASSERT_NE(at, std::string::npos);
    identifier_ = manifest.substr(at + 20, manifest.find('\n', at) - at - 20);
    mainProgram_ = sandbox_->work() / "Applications/Ulvo Zuvav.app/Contents/Linux/Ulvo Zuvav";

    root_ = mount_ / ("ulvo-zuvav-running-check-" + sandbox_->work().filename().string());
    const std::string uid = std::to_string(::geteuid());
    user_ = "user.slice/user-" + uid + ".slice";
    appSlice_ = user_ + "/user@" + uid + ".service/app.slice";
    std::error_code made;
    fs::create_directories(root_ / appSlice_, made);
    if (made) GTEST_SKIP() << "cannot make cgroups under " << mount_ << ": " << made.message();

    // Moves itself into the subtree's root, takes it as the root of a
    // cgroup namespace and, in a mount namespace of its own, as the cgroup
    // file system; then into the launcher's unit, and runs the launcher.
    script_ = sandbox_->work() / "in-desktop-cgroups.sh";
    std::ofstream(script_) << "root=$1 mount=$2 unit=$3; shift 3\n"
                              "echo $$ > \"$root/cgroup.procs\" || exit 120\n"
                              "exec /usr/bin/unshare --cgroup --mount --propagation private /bin/sh -c "
                              "'mount --bind \"$1\" \"$2\" && mkdir -p \"$2/$3\" && echo $$ > \"$2/$3/cgroup.procs\" "
                              "&& shift 3 && exec \"$@\"' sh \"$root\" \"$mount\" \"$unit\" \"$@\"\n";
    // What a program sees of itself there: a unit in the manager's app.slice.
    toolsupport::ChildProcess probe(
        "/bin/sh",
        {script_.string(), root_.string(), mount_.string(), appSlice_ + "/probe.service", "/bin/cat", "/proc/self/cgroup"},
        sandbox_->environment());
    const auto seen = probe.finish();
    if (seen.exitStatus != 0) GTEST_SKIP() << "cannot make cgroup and mount namespaces here: " << seen.err;
    ASSERT_THAT(seen.out, HasSubstr("0::/" + appSlice_ + "/probe.service\n"));
  }

  void TearDown() override {
    if (!sandbox_) return;
    launcher_.reset();
    for (pid_t pid : copies()) endByPid(pid);
    std::error_code ec;
    // Deepest first; cgroups go with rmdir only.
    std::vector<fs::path> directories;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) directories.push_back(it->path());
    }
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(root_.c_str());
  }

  // A launcher in the unit `unit` (relative to the subtree's root).
  void startLauncher(const std::string& unit) {
    launcher_ = std::make_unique<toolsupport::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{script_.string(), root_.string(), mount_.string(), unit,
                                 sandbox_->launcherProgram().string()},
        sandbox_->environment());
    ASSERT_TRUE(launcher_->waitForError("Global shortcut registered")) << launcher_->err();
  }

  // Moves `pid` into the cgroup `group` of the subtree, made when missing.
  void moveInto(pid_t pid, const std::string& group) {
    fs::create_directories(root_ / group);
    std::ofstream(root_ / group / "cgroup.procs") << pid << '\n';
    ASSERT_THAT(readText("/proc/" + std::to_string(pid) + "/cgroup"), HasSubstr(group)) << "not moved";
  }

  // The processes running the sandbox's main application.
  std::vector<pid_t> copies() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == mainProgram_) found.push_back(std::stoi(name));
    }
    return found;
  }

  void press() {
    const auto outcome = sandbox_->tool({"press"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  }

  // The line that names the process the launcher counted as running.
  std::string countedLine(pid_t pid) const {
    return "Counted as the running app: pid " + std::to_string(pid) + ", executable " + mainProgram_.string();
  }

  fs::path mount_;
  fs::path root_;
  std::string user_;
  std::string appSlice_;
  fs::path script_;
  std::string identifier_;
  fs::path mainProgram_;
  std::unique_ptr<LauncherSandbox> sandbox_;
  std::unique_ptr<toolsupport::ChildProcess> launcher_;
};

TEST_F(RunningCheckTest, ACopyStartedAnywhereInTheSessionIsRunningWhateverItsUnitIsCalled) {
  startLauncher(appSlice_ + "/ulvo-zuvav-launcher.service");

  struct Case {
    std::string name;
    std::string group;  // where the copy runs, below the subtree's root
  };
  const Case cases[] = {
      {"started from a login shell", user_ + "/session-2.scope"},
      {"started by the desktop's launcher", appSlice_ + "/app-gnome-ulvo\\x2dzuvav-4242.scope"},
      {"started from a terminal", appSlice_ + "/app-org.gnome.Terminal.slice/vte-spawn-5a4e1d2c.scope"},
      {"in a scope named after the identifier", appSlice_ + "/app-" + escaped(identifier_) + "-0123abcd.scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolsupport::ChildProcess copy(mainProgram_, {}, sandbox_->environment());
    moveInto(copy.pid(), c.group);
    ASSERT_EQ(copies(), std::vector<pid_t>{copy.pid()});
    press();
    ASSERT_TRUE(launcher_->waitForError(countedLine(copy.pid()))) << launcher_->err();
    EXPECT_EQ(copies(), std::vector<pid_t>{copy.pid()});
    endByPid(copy.pid());
  }
  launcher_->sendSignal(SIGTERM);
  const auto outcome = launcher_->finish();
  EXPECT_EQ(reliability::countOccurrences(outcome.err, kSkipped), 4) << outcome.err;
  EXPECT_EQ(reliability::countOccurrences(outcome.err, kLaunched), 0) << outcome.err;
}

// With no user bus, a launcher cannot move what it starts into a scope: the
// application stays in the launcher's own unit. The next launcher of the
// session still finds it.
TEST_F(RunningCheckTest, ACopyAnEarlierLauncherLeftInItsOwnUnitIsRunning) {
  startLauncher(appSlice_ + "/ulvo-zuvav-launcher.service");
  press();
  ASSERT_TRUE(launcher_->waitForError(kLaunched)) << launcher_->err();
  const auto launched = copies();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_THAT(readText("/proc/" + std::to_string(launched[0]) + "/cgroup"),
              HasSubstr(appSlice_ + "/ulvo-zuvav-launcher.service"));
  launcher_->sendSignal(SIGTERM);
  {
    const auto first = launcher_->finish();
    ASSERT_EQ(first.exitStatus, 0) << first.err;
  }

  startLauncher(appSlice_ + "/ulvo-zuvav-launcher.service");
  press();
  ASSERT_TRUE(launcher_->waitForError(countedLine(launched[0]))) << launcher_->err();
  EXPECT_THAT(launcher_->err(), HasSubstr(kSkipped));
  EXPECT_EQ(copies(), launched);
}

}  // namespace
