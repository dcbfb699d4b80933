/*
 * Runs a settings tool to its end and returns its standard output. launcherRunTool prepares the
 * child with standard input from /dev/null, standard output and standard error on two pipes,
 * descriptors from 3 up closed, and signals unblocked and reset to default. It then reads both
 * pipes until both reach end-of-file. Next it waits for the exit through a pidfd and reaps the
 * child, with one deadline bounding every wait. A stall kills the child by its pid and reaps it
 * before reporting. launcherFindOnPath scans $PATH in order.
 */
#include "LauncherSettingsTool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/LauncherPosix.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Only the program's file name is used, so messages read like "gsettings get …". Arguments are
// joined with single spaces and not quoted.
std::string commandText(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string text = program.filename().string();
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// Clamped to 0…60000 so it fits poll's int timeout. A deadline already past gives 0, and poll then
// returns at once; a deadline 1500 ms ahead gives 1500.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

pid_t waitForChild(pid_t pid, int* status) {
  return launcherRetryAfterSignal([&] { return ::waitpid(pid, status, 0); });
}

}  // namespace

std::filesystem::path launcherFindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to this fixed list. Empty entries, as in "::" or a leading colon, are
  // skipped.
  std::string_view directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto end = directories.find(':');
    const std::string_view directory = directories.substr(0, end);
    if (!directory.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(directory) / name;
      struct stat info {};
      // stat follows symbolic links, so a link to an executable counts. S_ISREG rejects
      // directories, which would otherwise pass X_OK.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // For the last entry find gives npos, so substr took the whole rest and the loop ends here.
    if (end == std::string_view::npos) return {};
    directories.remove_prefix(end + 1);
  }
}

std::expected<std::string, std::string> launcherRunTool(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        Clock::time_point deadline) {
  const std::string command = commandText(program, arguments);
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these ends out of any other child; the tool gets the write ends only as 1 and
  // 2 through dup2, which clears that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(command + ": pipe: " + std::strerror(errno));
  LauncherFd outRead(outPipe[0]);
  LauncherFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(command + ": pipe: " + std::strerror(errno));
  LauncherFd errRead(errPipe[0]);
  LauncherFd errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(command + ": out of memory");
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(command + ": out of memory");
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Each step runs only while rc is 0, so the first failure also skips posix_spawn, and its errno
  // is what gets reported.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Nothing of the launcher's (its bus, its inotify and signal descriptors) reaches the tool.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The launcher blocks SIGTERM and SIGINT to read them from a signalfd; the tool must be stoppable.
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  // A full set resets every signal the launcher handles to its default action in the child.
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  const std::string programText = program.string();
  argv.push_back(const_cast<char*>(programText.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(command + ": not started: " + std::strerror(rc));
  // The parent must drop its write ends, or the reads below would never see end-of-file while it
  // held a writer.
  outWrite.reset();
  errWrite.reset();

  // Both pipes are read to their end (the tool has exited or closed them); the deadline ends the
  // wait early.
  std::string out;
  std::string err;
  bool outOpen = true;
  bool errOpen = true;
  bool timedOut = false;
  while (outOpen || errOpen) {
    // poll ignores a negative descriptor, so a pipe already at its end stays in the array without
    // waking the loop.
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
    const int ready = launcherRetryAfterSignal([&] { return ::poll(fds, 2, remainingMilliseconds(deadline)); });
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = launcherRetryAfterSignal([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
      // A zero read means end-of-file, which includes a POLLHUP wake-up; a read error closes that
      // pipe too.
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (outOpen || errOpen) {
    // Stalled or the poll failed: the tool is ended by its pid, never left behind.
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)waitForChild(pid, &status);
    return std::unexpected(command + (timedOut ? ": no answer before the deadline; killed" : ": poll failed; killed"));
  }
  // Both pipes are closed: the tool has exited, or it handed them on (then it is killed too).
  if (const LauncherFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); pidfd) {
    pollfd exited{pidfd.get(), POLLIN, 0};
    const int ready = launcherRetryAfterSignal([&] { return ::poll(&exited, 1, remainingMilliseconds(deadline)); });
    if (ready <= 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (waitForChild(pid, &status) != pid) return std::unexpected(command + ": lost track of the process");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  // With no newline, find gives npos and the whole of standard error is kept.
  std::string firstLine = err.substr(0, err.find('\n'));
  if (WIFEXITED(status)) {
    return std::unexpected(command + ": exited with status " + std::to_string(WEXITSTATUS(status)) +
                           (firstLine.empty() ? "" : ": " + firstLine));
  }
  return std::unexpected(command + ": ended by signal " + std::to_string(WTERMSIG(status)));
}
