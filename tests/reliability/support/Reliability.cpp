/*
 * Helpers for the reliability tests. They read /proc to gauge a process's memory, bytes read and
 * processor time, pack a run and a sequence number into an identifier's 16 bytes, and run a body
 * as another user in a forked child. LauncherSandbox wraps a bundle sandbox with its own runtime
 * and temporary directories and an X server, and sets failure() rather than throwing when the
 * bundle or the server cannot be prepared. Every child it starts gets an environment built afresh
 * by environment(), so setEnvironment affects only children started after it. When the launcher's
 * uid differs from the test's, asLauncherUser wraps each program in setpriv, and
 * giveToLauncherUser hands each directory the test makes to that uid.
 */
#include "reliability/support/Reliability.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace reliability {

namespace {

using launchersandbox::kTool;
// Both are run by absolute path: setpriv switches uid and groups, and prlimit sets a resource
// limit, each before executing the real program.
const std::filesystem::path kSetpriv = "/usr/bin/setpriv";
const std::filesystem::path kPrlimit = "/usr/bin/prlimit";

// A missing process or file reads as an empty string, which both parsers below turn into nullopt.
std::string readProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses the decimal number after the first occurrence of name; strtoull skips the leading
// whitespace, so "VmRSS:\t  1234 kB" gives 1234.
std::optional<std::uint64_t> field(const std::string& text, std::string_view name) {
  const auto at = text.find(std::string(name));
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
}

}  // namespace

// Unset, empty or exactly "0" mean the short run; any other value, "1" or "yes", means long.
bool isLongRun() {
  const char* value = std::getenv("ULVO_ZUVAV_RELIABILITY_LONG");
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

std::size_t scaled(std::size_t shortCount, std::size_t longCount) { return isLongRun() ? longCount : shortCount; }

void reportFigures(std::string_view test, const std::vector<std::pair<std::string, std::string>>& figures) {
  std::string line = "[figures] " + std::string(test) + ":";
  for (const auto& [name, value] : figures) {
    line += " " + name + "=" + value;
    ::testing::Test::RecordProperty(name, value);
  }
  // Flushed at once so the line is not held in stdout's buffer if the test process later dies.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Both VmRSS and VmHWM must be present; a process without them, such as a kernel thread or one
// already gone, gives nullopt.
std::optional<Memory> memoryOf(pid_t pid) {
  const std::string status = readProcFile(pid, "status");
  auto resident = field(status, "VmRSS:");
  auto peak = field(status, "VmHWM:");
  if (!resident || !peak) return std::nullopt;
  return Memory{*resident, *peak};
}

std::optional<std::uint64_t> bytesReadBy(pid_t pid) { return field(readProcFile(pid, "io"), "rchar:"); }

std::optional<std::uint64_t> cpuTicksOf(pid_t pid) {
  const std::string stat = readProcFile(pid, "stat");
  // The command name may hold spaces and parentheses; the fields follow the
  // last parenthesis. utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the parenthesis and the space after it, so the first token read is field 3,
  // the state.
  std::istringstream fields(stat.substr(close + 2));
  std::string value;
  std::uint64_t ticks = 0;
  // Counts fields from 3 and sums only 14 (utime) and 15 (stime); a line cut short ends the loop
  // with whatever was summed.
  for (int number = 3; number <= 15 && fields >> value; ++number) {
    if (number >= 14) ticks += std::strtoull(value.c_str(), nullptr, 10);
  }
  return ticks;
}

bool waitUntilIdle(pid_t pid, std::chrono::seconds safetyNet) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  auto last = cpuTicksOf(pid);
  int quietSamples = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = cpuTicksOf(pid);
    if (!now) return false;
    // Five consecutive 100 ms samples with unchanged ticks, about half a second, count as idle;
    // any change resets the count to zero, and a process gone mid-wait returns false at once.
    quietSamples = now == last ? quietSamples + 1 : 0;
    last = now;
    if (quietSamples >= 5) return true;
  }
  return false;
}

// Bytes 0 to 7 hold run and bytes 8 to 15 hold sequence, most significant byte first, so comparing
// bytes in order compares (run, sequence); sequence 258 puts 0x01 in byte 14 and 0x02 in byte 15.
UlvoZuvavUUID sequencedIdentifier(std::uint64_t run, std::uint64_t sequence) {
  UlvoZuvavUUID::Bytes bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(run >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  }
  return UlvoZuvavUUID(bytes);
}

// The inverse of sequencedIdentifier: folds bytes 8 to 15 back into a number, most significant
// first; runOf does the same with bytes 0 to 7.
std::uint64_t sequenceOf(const UlvoZuvavUUID& identifier) {
  std::uint64_t sequence = 0;
  for (int i = 8; i < 16; ++i) sequence = sequence << 8 | identifier.bytes()[static_cast<std::size_t>(i)];
  return sequence;
}

std::uint64_t runOf(const UlvoZuvavUUID& identifier) {
  std::uint64_t run = 0;
  for (int i = 0; i < 8; ++i) run = run << 8 | identifier.bytes()[static_cast<std::size_t>(i)];
  return run;
}

// Two draws from random_device, the second shifted into the high 32 bits, so runs of separate test
// processes are unlikely to share a value.
std::uint64_t freshRun() { return std::random_device{}() | std::uint64_t{std::random_device{}()} << 32; }

bool isRoot() { return ::geteuid() == 0; }

std::string asOtherUser(const std::function<std::string()>& body) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of any program the body executes, so the parent sees end-of-file
  // once this child has exited.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string failures;
    // Groups first, then gid, then uid: once the uid is dropped the process may no longer change
    // its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
      failures = std::string("cannot become uid 65534: ") + std::strerror(errno);
    } else if (::getuid() != kOtherUser || ::geteuid() != kOtherUser || ::setuid(0) == 0) {
      failures = "the switch to uid 65534 did not hold";
    } else {
      failures = body();
    }
    // The child reports only through the pipe, and a failed write just truncates the report; _exit
    // then skips the atexit handlers and test teardown inherited from the parent.
    std::size_t written = 0;
    while (written < failures.size()) {
      const ssize_t put = ::write(pipeFds[1], failures.data() + written, failures.size() - written);
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string failures;
  char buffer[4096];
  // Reads until end-of-file, which comes when the child's write end closes at exit; EINTR retries,
  // and any other error stops with what was read so far.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    failures.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Reaped only after the pipe is drained, so a child blocked writing to a full pipe cannot
  // deadlock with a parent waiting for it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, as by a crash inside body, or exiting nonzero is added to the
  // failures.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "\nthe child as uid 65534 did not exit cleanly";
  return failures;
}

// The launcher runs as kOtherUser only when unprivilegedWhenRoot is asked for and the test really
// runs as root; otherwise uid_ is the effective uid and the hand-over and wrapping helpers do
// nothing.
LauncherSandbox::LauncherSandbox(User user)
    : uid_(user == User::unprivilegedWhenRoot && isRoot() ? kOtherUser : ::geteuid()) {
  // Another user must be able to reach what lies under the work directory.
  std::filesystem::permissions(work(), std::filesystem::perms(0755));
  // The identifier carries the work directory's name too: sandboxes side by
  // side in one test must not see each other's main application.
  bundle_.emplace(work(), ".reliability" + std::to_string(::getpid()) + "." + work().filename().string());
  // A world-writable directory with the sticky bit (01777), as /tmp has, given to the children as
  // TMPDIR.
  std::filesystem::create_directory(work() / "tmp");
  std::filesystem::permissions(work() / "tmp", std::filesystem::perms(01777));
  runtime_ = bundle_->runtimeDirectory();
  giveToLauncherUser(home());
  giveToLauncherUser(runtime_);
  // A bundle failure returns before the X server starts, so xvfb_ stays empty and environment()
  // gives DISPLAY an empty value.
  failure_ = bundle_->failure();
  if (!failure_.empty()) return;

  auto server = Xvfb::start();
  if (!server) {
    failure_ = server.error();
    return;
  }
  xvfb_.emplace(std::move(*server));
}

// SIGKILL before the reset, so a launcher the test never finished does not outlive the sandbox.
LauncherSandbox::~LauncherSandbox() {
  if (launcher_) launcher_->sendSignal(SIGKILL);
  launcher_.reset();
}

std::filesystem::path LauncherSandbox::container() const {
  return home() / "Library/Group Containers" / UlvoZuvavControlConstants::appGroupIdentifier;
}

std::filesystem::path LauncherSandbox::queue(UlvoZuvavControlDirection direction) const {
  return storeRoot() / UlvoZuvavControlDirections::rawValue(direction);
}

// Setting XDG_RUNTIME_DIR also moves runtime_, so runtimeDirectory() and notificationDirectory()
// follow the override.
void LauncherSandbox::setEnvironment(const std::string& name, const std::string& value) {
  if (name == "XDG_RUNTIME_DIR") runtime_ = value;
  overrides_.emplace_back(name, value);
}

// Later entries win: the bundle's HOME, XDG_RUNTIME_DIR and JOURNAL_STREAM give way to the
// sandbox's runtime, TMPDIR and DISPLAY, and those to setEnvironment's overrides, where a repeated
// name keeps its last value.
std::vector<std::string> LauncherSandbox::environment() const {
  std::map<std::string, std::string> overrides{{"XDG_RUNTIME_DIR", runtime_.string()},
                                               {"TMPDIR", (work() / "tmp").string()},
                                               {"DISPLAY", xvfb_ ? xvfb_->displayName() : ""}};
  for (const auto& [name, value] : overrides_) overrides[name] = value;
  return bundle_->environment(overrides);
}

void LauncherSandbox::makeStore() const {
  for (const auto& directory :
       {home() / "Library", home() / "Library/Group Containers", container(), storeRoot(),
        queue(UlvoZuvavControlDirection::appToLauncher), queue(UlvoZuvavControlDirection::launcherToApp)}) {
    ::mkdir(directory.c_str(), directory == container() ? 0700 : 0755);
    giveToLauncherUser(directory);
  }
}

void LauncherSandbox::giveToLauncherUser(const std::filesystem::path& path) const {
  // lchown, so a planted symlink changes owner itself rather than its target.
  if (uid_ != ::geteuid() && ::lchown(path.c_str(), uid_, uid_) != 0) {
    ADD_FAILURE() << "cannot hand " << path << " to uid " << uid_ << ": " << std::strerror(errno);
  }
}

std::pair<std::filesystem::path, std::vector<std::string>> LauncherSandbox::asLauncherUser(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) const {
  // Same user: the program runs as is; otherwise setpriv sets the real and effective uid and gid,
  // clears supplementary groups and executes the program with its arguments after --.
  if (uid_ == ::geteuid()) return {program, arguments};
  std::vector<std::string> wrapped{"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                   "--clear-groups", "--", program.string()};
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  return {kSetpriv, wrapped};
}

void LauncherSandbox::startLauncher() {
  auto [program, arguments] = asLauncherUser(launcherProgram(), {});
  launcher_.emplace(program, arguments, environment());
}

// Needs a started launcher; the reset lets startLauncher run again and keeps the destructor from
// signalling a process already finished.
toolsupport::ChildOutcome LauncherSandbox::finishLauncher() {
  auto outcome = launcher_->finish();
  launcher_.reset();
  return outcome;
}

toolsupport::ChildOutcome LauncherSandbox::tool(const std::vector<std::string>& arguments) const {
  auto [program, wrapped] = asLauncherUser(kTool, arguments);
  return toolsupport::runChild(program, wrapped, environment());
}

std::filesystem::path LauncherSandbox::launcherProgram() const { return bundle_->launcherProgram(); }

// With a limit, prlimit sets the soft and hard RLIMIT_NOFILE to the same value before executing
// the launcher; under another user the chain is setpriv, then prlimit, then the launcher.
std::unique_ptr<toolsupport::ChildProcess> LauncherSandbox::spawnLauncher(std::optional<unsigned> openFileLimit) const {
  auto [program, arguments] =
      openFileLimit ? asLauncherUser(kPrlimit, {"--nofile=" + std::to_string(*openFileLimit) + ":" +
                                                    std::to_string(*openFileLimit),
                                                "--", launcherProgram().string()})
                    : asLauncherUser(launcherProgram(), {});
  return std::make_unique<toolsupport::ChildProcess>(program, arguments, environment());
}

std::unique_ptr<toolsupport::ChildProcess> LauncherSandbox::spawnTool(const std::vector<std::string>& arguments) const {
  auto [program, wrapped] = asLauncherUser(kTool, arguments);
  return std::make_unique<toolsupport::ChildProcess>(program, wrapped, environment());
}

// Counts matches that do not overlap: each search resumes past the previous match, so "aa" occurs
// once in "aaa".
int countOccurrences(std::string_view text, std::string_view what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

}  // namespace reliability
