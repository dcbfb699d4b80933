/*
 * Runs a program as a child process with posix_spawn, with standard input from /dev/null and
 * standard output and standard error sent into close-on-exec pipes whose read ends the parent
 * keeps. readSome is the one reading step: it polls the read ends still open until a deadline,
 * appends what arrives to out_ or err_, and closes an end at end-of-file. waitFor and finish both
 * loop on readSome. finish drains both pipes, or kills the child at its deadline, then reaps it
 * and sets isReaped_; after that, sendSignal and the destructor leave the pid alone.
 */
#include "tools/support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// POSIX leaves declaring environ to the program; environmentWith walks it.
extern char** environ;

namespace toolsupport {

namespace {

// Reads errno, so any caller whose failing call returns its error code must store that code in
// errno first, as the spawn failure below does.
[[noreturn]] void fail(const char* step) {
  std::fprintf(stderr, "ChildProcess: cannot %s: %s\n", step, std::strerror(errno));
  std::abort();
}

// The pointers point into the strings' own buffers and end with the null that argv and envp need,
// so they stay valid only while `texts` lives unchanged; the reference is non-const because exec
// wants char*.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps stray copies of a write end out of this and any later spawned program; a
  // stray copy would keep the parent from ever seeing end-of-file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) fail("create a pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end-of-file at once instead of the test runner's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 gives descriptors 1 and 2 without close-on-exec, so only these copies survive the exec.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // A test that ran a main actor may have blocked the termination signals;
  // the child starts as a program started from a shell would.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // Ignored dispositions survive exec, so the three termination signals are also reset to their
  // defaults below.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program's path, and the caller's arguments follow it.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment;
  auto argvPointers = pointers(argv);
  auto envpPointers = pointers(envp);
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argvPointers.data(), envpPointers.data());
  // The parent must drop its own write ends; otherwise the read ends never reach end-of-file and
  // finish waits until its deadline.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error number rather than setting errno.
  if (spawned != 0) {
    errno = spawned;
    fail(("start " + program.string()).c_str());
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  // pid_ stays -1 until a spawn succeeds, and kill(-1) would signal every process the test may
  // signal.
  if (!isReaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::readSome(std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> fds;
  if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
  if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  if (fds.empty()) return false;
  // Remaining time is truncated to milliseconds. With 2.5 s left, poll waits up to 2500 ms; with
  // 0.4 s left it waits up to 400 ms, and with under 1 ms left the call returns false.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  // An interrupted poll counts as progress, so the caller loops and recomputes the time left.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  for (const auto& entry : fds) {
    if (entry.revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    // The interrupted end is skipped; the next round's poll reports it again.
    if (got < 0 && errno == EINTR) continue;
    std::string& sink = entry.fd == outFd_ ? out_ : err_;
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // End-of-file or a read error closes the end and sets the member itself to -1, which drops it
    // from later poll sets and ends finish's loop once both are -1.
    int& fd = entry.fd == outFd_ ? outFd_ : errFd_;
    ::close(fd);
    fd = -1;
  }
  return true;
}

bool ChildProcess::waitFor(const std::string& stream, std::string_view text, std::chrono::seconds safetyNet) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  // The whole accumulated stream is searched, so text split across two reads still matches, and
  // text already captured returns at once.
  while (stream.find(text) == std::string::npos) {
    if (!readSome(deadline)) return stream.find(text) != std::string::npos;
  }
  return true;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::seconds safetyNet) {
  return waitFor(out_, text, safetyNet);
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::seconds safetyNet) {
  return waitFor(err_, text, safetyNet);
}

void ChildProcess::sendSignal(int signal) const {
  // Once the child is reaped, its pid may belong to another process.
  if (!isReaped_) ::kill(pid_, signal);
}

ChildOutcome ChildProcess::finish(std::chrono::seconds safetyNet) {
  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  while (outFd_ >= 0 || errFd_ >= 0) {
    // poll may return slightly before the deadline because of rounding; only a false result at or
    // past the deadline counts as a timeout.
    if (!readSome(deadline) && std::chrono::steady_clock::now() >= deadline) {
      outcome.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  isReaped_ = true;
  // exit(3) gives exited true, exitStatus 3 and signal 0; a SIGKILL gives exited false, exitStatus
  // -1 and signal SIGKILL.
  outcome.exited = WIFEXITED(status);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

ChildOutcome runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  ChildProcess child(program, arguments, environment);
  // The destructor then finds the child reaped and only closes the pipes, which are still open
  // after a timeout.
  return child.finish();
}

// Copies every NAME=VALUE entry whose name is not overridden, then appends the overrides in the
// map's name order. PATH=/bin and HOME=/h with overrides {HOME=/t, X=/x} give PATH=/bin, HOME=/t,
// X=/x.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An entry without '=' is taken whole as its name.
    const auto name = text.substr(0, text.find('='));
    if (!overrides.contains(name)) result.push_back(text);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

}  // namespace toolsupport
