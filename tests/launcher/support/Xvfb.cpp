/*
 * Starts a private Xvfb server as a child process, learns its display number through a pipe, and
 * ends it when the object goes. start finds the program on PATH and builds argv before fork. The
 * child then sets a parent-death signal, clears its signal mask, puts the pipe's write end at
 * descriptor 3, sends stdio to /dev/null and closes everything else before exec. The parent reads
 * until a newline to build ":N". stop and the destructor share reap; a pid_ of -1 means there is
 * nothing to stop, so moves take the pid and leave -1 behind.
 */
#include "launcher/support/Xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

namespace {

std::string describeErrno(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

std::filesystem::path findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    // An empty PATH element stands for the current directory.
    std::filesystem::path candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "stopped";
}

// Waits for `pid` to end, for up to `timeout`; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  // When pidfd_open fails, no timeout applies and waitpid below blocks until the process ends. A
  // poll that times out returns false with the process still running.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd entry{pidFd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidFd);
    if (ready == 0) return false;
  }
  while (waitpid(pid, status, 0) < 0) {
    // ECHILD, meaning the pid is no longer a child to wait for, is counted as reaped.
    if (errno != EINTR) return errno == ECHILD;
  }
  return true;
}

}  // namespace

std::expected<Xvfb, std::string> Xvfb::start(std::chrono::milliseconds timeout) {
  const std::filesystem::path program = findOnPath("Xvfb");
  if (program.empty()) return std::unexpected("Xvfb is not on PATH");

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(describeErrno("pipe2"));
  const int readEnd = pipeFds[0];
  const int writeEnd = pipeFds[1];
  // The descriptor number the server writes its display number to, in the child.
  constexpr int displayFd = 3;

  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> arguments = {
      program.string(), "-displayfd", std::to_string(displayFd), "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    close(readEnd);
    close(writeEnd);
    return std::unexpected(describeErrno("fork"));
  }
  if (pid == 0) {
    // No server outlives the test that started it, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl, and then the death signal would never
    // arrive, so the child gives up.
    if (getppid() != parent) _exit(127);
    // A main actor blocks SIGTERM in its thread; the server must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(writeEnd, displayFd) < 0) _exit(127);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) _exit(127);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    // Not the test's X connections or anything else it holds open.
    syscall(SYS_close_range, displayFd + 1, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(writeEnd);

  // From here, an early return destroys server, whose stop() terminates the child that is still
  // running.
  Xvfb server(pid, {});
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reported.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{readEnd, POLLIN, 0};
    // A deadline that has passed is clamped to 0, because a negative timeout would make poll wait
    // forever.
    const int ready = poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      close(readEnd);
      return std::unexpected(ready == 0 ? std::string("Xvfb did not report a display in time") : describeErrno("poll"));
    }
    char buffer[32];
    const ssize_t got = read(readEnd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(readEnd);
      int status = 0;
      const bool ended = reap(server.pid_, std::chrono::seconds(10), &status);
      // The child was already reaped here, so the destructor must not signal or wait on that pid
      // again.
      if (ended) server.pid_ = -1;
      return std::unexpected("Xvfb " + (ended ? describeStatus(status) : std::string("closed its display fd")) +
                             " before reporting a display");
    }
    reported.append(buffer, static_cast<std::size_t>(got));
  }
  close(readEnd);
  // For example, a report of "12\n" gives ":12".
  server.displayName_ = ":" + reported.substr(0, reported.find('\n'));
  return server;
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, -1)), displayName_(std::move(other.displayName_)) {}

Xvfb& Xvfb::operator=(Xvfb&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    displayName_ = std::move(other.displayName_);
  }
  return *this;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM gets up to 20 seconds; after that SIGKILL is sent and the child is waited for again.
  if (!reap(pid_, std::chrono::seconds(20), &status)) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(20), &status);
  }
  pid_ = -1;
}
