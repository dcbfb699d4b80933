/*
 * Builds a bundle sandbox under a work directory: a private home and runtime directory when asked
 * for, and a copy of the built bundle under its own identifier, with a failure string when the
 * copy's manifest names none. The environment starts from HOME, XDG_RUNTIME_DIR and an empty
 * JOURNAL_STREAM, and callers' overrides replace any of them. Main applications started from the
 * bundle are found by scanning /proc for a command line that mentions their directory; each is
 * killed with SIGKILL and waited for through a pidfd.
 */
#include "support/LauncherBundleSandbox.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "control/support/TestSupport.hpp"
#include "tools/support/ChildProcess.hpp"

namespace launchersandbox {

std::filesystem::path storeIn(const std::filesystem::path& home) {
  // Written out, not taken from the library: a test must notice a changed
  // group identifier.
  return home / "Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav/UlvoZuvavControl";
}

// Only all-digit /proc entries are processes; a substring search of the NUL-separated command line
// matches any argument that contains the path.
std::vector<pid_t> processesNaming(const std::filesystem::path& path) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::readFile(entry.path() / "cmdline").find(path.string()) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The pidfd is opened before the kill so it refers to this very process; if pidfd_open fails, the
// process is still killed but not waited for.
void killAndWait(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGKILL);
  if (pidfd >= 0) {
    // Readable once the process has exited; the limit is a safety net only.
    pollfd exited{pidfd, POLLIN, 0};
    while (::poll(&exited, 1, 20000) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
}

void killProcessesOf(const std::filesystem::path& path) {
  for (pid_t pid : processesNaming(path)) killAndWait(pid);
}

// Home and run go to owner, the parent is made 0755 so owner can pass through it, and run ends at
// 0700.
void makeHomeAndRuntimeFor(uid_t owner, const std::filesystem::path& directory) {
  ::chmod(directory.c_str(), 0755);
  for (const auto& path : {directory / "home", directory / "run"}) {
    std::filesystem::create_directories(path);
    ::chown(path.c_str(), owner, owner);
  }
  ::chmod((directory / "run").c_str(), 0700);
}

LauncherBundleSandbox::LauncherBundleSandbox(const std::filesystem::path& work, const std::string& identifierSuffix,
                                             Home home)
    : work_(work) {
  if (home == Home::own) {
    std::filesystem::create_directory(this->home());
    ::mkdir(runtimeDirectory().c_str(), 0700);
  }
  bundle_ = testsupport::copyBundleUnderOwnIdentifier(kBuiltBundle, work_, identifierSuffix);
  // An empty path from the copy marks the failure; endMainApplications then does nothing.
  if (bundle_.empty()) failure_ = "the built bundle's manifest names no identifier";
}

void LauncherBundleSandbox::endMainApplications() const {
  if (!bundle_.empty()) killProcessesOf(mainApplicationDirectory());
}

std::vector<std::string> LauncherBundleSandbox::environment(
    const std::map<std::string, std::string>& overrides) const {
  std::map<std::string, std::string> all{{"HOME", home().string()},
                                         {"XDG_RUNTIME_DIR", runtimeDirectory().string()},
                                         {"JOURNAL_STREAM", ""}};
  for (const auto& [name, value] : overrides) all[name] = value;
  return toolsupport::environmentWith(all);
}

}  // namespace launchersandbox
