#include "systemd/support/UserManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/LauncherBundleSandbox.hpp"

namespace systemd_test {
namespace {

using wayland_test::Process;
using wayland_test::waitForPath;

constexpr const char* kUnified = "/sys/fs/cgroup/unified";
constexpr const char* kManager = "/lib/systemd/systemd";

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup v2 hierarchy: on its own at /sys/fs/cgroup, or beside v1 at /sys/fs/cgroup/unified.
std::filesystem::path unifiedHierarchy() {
  if (std::filesystem::exists(std::filesystem::path(kUnified) / "cgroup.procs")) return kUnified;
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) return "/sys/fs/cgroup";
  return {};
}

}  // namespace

std::optional<std::string> missingUserManagerParts() {
  if (::geteuid() != 0) return "a user manager for another user needs root (delegated cgroup, mount namespace)";
  if (unifiedHierarchy().empty()) return "no cgroup v2 hierarchy";
  for (const char* path : {kManager, "/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/systemctl",
                           "/usr/lib/systemd/user/dbus.socket"}) {
    if (!std::filesystem::exists(path)) return std::string(path) + " is not installed (scripts/setup.sh)";
  }
  return std::nullopt;
}

std::expected<UserManager, std::string> UserManager::start(const std::filesystem::path& directory) {
  UserManager manager;
  manager.directory_ = directory;
  manager.runtime_ = directory / "run";
  manager.home_ = directory / "home";
  launchersandbox::makeHomeAndRuntimeFor(kUser, directory);

  // The subtree the manager runs in and hands out to its units: the user owns it and the files
  // through which processes move and controllers are enabled.
  manager.cgroup_ = unifiedHierarchy() / ("ulvo-zuvav-test-" + std::to_string(::getpid()) + "-" +
                                          directory.filename().string());
  std::error_code error;
  std::filesystem::create_directory(manager.cgroup_, error);
  if (error) return std::unexpected("cannot make " + manager.cgroup_.string() + ": " + error.message());
  for (const char* file : {"", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
    ::chown((manager.cgroup_ / file).c_str(), kUser, kUser);
  }

  // In a mount namespace of its own, /run/systemd/system makes the manager believe it was booted
  // with systemd (the host's /run is not touched); the shell moves itself into the delegated cgroup,
  // drops to the user and becomes the manager (the same pid throughout).
  const std::string script =
      "set -e; mkdir -p /run/systemd; mount -t tmpfs -o mode=755 tmpfs /run/systemd; mkdir /run/systemd/system; "
      "echo $$ > \"$1/cgroup.procs\"; "
      "exec setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
      " --clear-groups env -i PATH=/usr/bin:/bin HOME=\"$2\" XDG_RUNTIME_DIR=\"$3\" LANG=C.UTF-8 " + kManager +
      " --user";
  auto started = Process::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                 "sh", manager.cgroup_.string(), manager.home_.string(), manager.runtime_.string()},
                                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, directory / "systemd.log");
  if (!started) return std::unexpected(started.error());
  manager.manager_ = std::move(*started);
  // The manager makes its directory first, then its socket in it.
  if (!waitForPath(manager.runtime_ / "systemd") || !waitForPath(manager.runtime_ / "systemd" / "private") ||
      !waitForPath(manager.runtime_ / "bus")) {
    return std::unexpected("systemd --user did not come up; see " + (directory / "systemd.log").string());
  }
  // The manager's own start-up jobs (its sockets, default.target) finish before a test's units. Its
  // answer may be "degraded" (a unit that needs what a container lacks failed): that is fine here.
  (void)manager.systemctl({"is-system-running", "--wait"});
  return manager;
}

UserManager::~UserManager() {
  // A user manager exits on SIGTERM and stops its units first, scopes included; the cgroups are
  // empty then.
  manager_.stop();
  if (cgroup_.empty()) return;
  // Deepest first: a cgroup is removed only once it has no children.
  std::vector<std::filesystem::path> cgroups;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(cgroup_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory()) cgroups.push_back(it->path());
  }
  std::sort(cgroups.begin(), cgroups.end(),
            [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
  cgroups.push_back(cgroup_);
  for (const auto& path : cgroups) ::rmdir(path.c_str());
}

std::vector<std::string> UserManager::userEnvironment(const std::map<std::string, std::string>& more) const {
  std::map<std::string, std::string> variables{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", home_.string()},
                                               {"XDG_RUNTIME_DIR", runtime_.string()},
                                               {"LANG", "C.UTF-8"},
                                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()}};
  for (const auto& [name, value] : more) variables[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

std::optional<int> UserManager::systemctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"/usr/bin/systemctl", "--user", "--no-pager"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return wayland_test::runToEnd(argv, userEnvironment(), directory_ / "systemctl.log", kUser);
}

std::string UserManager::cgroupOf(pid_t pid) {
  std::istringstream lines(readWhole("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

}  // namespace systemd_test
