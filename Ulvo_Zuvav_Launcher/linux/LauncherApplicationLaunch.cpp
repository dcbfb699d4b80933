#include "linux/LauncherApplicationLaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/LauncherBundleManifest.hpp"
#include "linux/LauncherJournalProtocol.hpp"
#include "linux/LauncherPosix.hpp"
#include "linux/LauncherThreadMemory.hpp"
#include "linux/LauncherSystemdScope.hpp"
#include "linux/LauncherTrustedPath.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using FailureHandler = LauncherApplicationLaunches::FailureHandler;
using OpenCompletion = LauncherWorkspace::OpenCompletion;

// One bundle URL however it was spelled, so that "/a/b" and "/a/./b/" share
// one launch record. Symbolic links are left alone: resolving them would
// touch the file system on the caller's thread.
std::string launchKey(const fs::path& bundleURL) {
  std::error_code ec;
  fs::path absolute = fs::absolute(bundleURL, ec);
  if (ec) absolute = bundleURL;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Whether a pidfd reports its process gone (or cannot say).
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return launcherRetryAfterSignal([&] { return ::poll(&entry, 1, 0); }) != 0;
}

// The environment for a launched application: ours, minus anything that
// would let it claim the user's focus.
std::vector<char*> childEnvironment() {
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with("DESKTOP_STARTUP_ID=") || variable.starts_with("XDG_ACTIVATION_TOKEN=")) continue;
    envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  return envp;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // `output` becomes standard output and error when it is a descriptor, else
  // /dev/null does. Fails with the step that failed and its error.
  LauncherSystemResult<void> prepare(int output) {
    if (!actionsReady_ || !attributesReady_) return std::unexpected(LauncherSystemError{"prepare the spawn", ENOMEM});
    // The child must not keep anything of ours alive: not the X connection,
    // not the signalfd, not an inotify watch. closefrom runs last, after the
    // three standard streams are in place.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return failed("open /dev/null as standard input", rc);
    }
    if (output >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output, 1)) return failed("redirect output", rc);
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output, 2)) return failed("redirect errors", rc);
    } else {
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) {
        return failed("open /dev/null as output", rc);
      }
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) {
        return failed("open /dev/null for errors", rc);
      }
    }
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, "/")) return failed("change to /", rc);
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) {
      return failed("close the launcher's descriptors", rc);
    }

    // The launcher blocks SIGTERM and SIGINT to read them from a signalfd,
    // and ignored dispositions would survive exec as well; an application
    // must start with neither. (glibc keeps its two internal signals, 32 and
    // 33, ignored in the child whatever we ask; sigfillset leaves them out.)
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return failed("unblock signals", rc);
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return failed("default signal actions", rc);
    // A session of its own: the application outlives the launcher and is not
    // hit by signals meant for the launcher's process group.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = ::posix_spawnattr_setflags(&attributes_, flags)) return failed("set the spawn flags", rc);
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  // posix_spawn's helpers return their error rather than set errno.
  static std::unexpected<LauncherSystemError> failed(const char* step, int code) {
    return std::unexpected(LauncherSystemError{step, code});
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

// A stream into the journal under `identifier`, close-on-exec in this
// process; none when there is no journal.
LauncherFd openJournalStream(const std::string& identifier) {
  // The stream's header is line-based: a control character in the name (the
  // manifest's escapes allow one) must not reach it.
  std::string name = identifier;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  auto stream = launcherOpenJournalStream(name, LOG_INFO);
  return stream ? std::move(*stream) : LauncherFd();
}

// A prepared stream is used only while the journal still holds its end.
bool streamIsOpen(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  const int n = launcherRetryAfterSignal([&] { return ::poll(&entry, 1, 0); });
  return n == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// A launch that did not start: the completion's error code, and the line
// that explains it when errno alone would not.
struct Refusal {
  int code;
  std::string message;
};

struct Spawned {
  pid_t pid;
  LauncherFd pidfd;
  std::string identifier;
};

void complete(const LauncherWorkspace::OpenCompletion& completion, std::optional<long> errorCode) {
  if (completion) completion(errorCode);
}

std::string describeEarlyFailure(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return "Launched app exited with status " + std::to_string(info.si_status) + " soon after its launch";
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return "Launched app was ended by signal " + std::to_string(info.si_status) + " soon after its launch";
  }
  return {};
}

}  // namespace

struct LauncherApplicationLaunches::Shared {
  struct Record {
    pid_t pid = 0;  // 0 while the launch is still starting
    LauncherFd pidfd;
    std::string identifier;
    std::vector<LauncherWorkspace::OpenCompletion> waiting;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Record> records;
  FailureHandler failureHandler;
  std::chrono::milliseconds soonAfterLaunch{10'000};
  // A journal stream made ready for the next launch of `spareIdentifier`,
  // so that connecting to the journal never stands between a press and the
  // application's start.
  LauncherFd spareStream;
  std::string spareIdentifier;

  LauncherFd takeStream(const std::string& identifier) {
    {
      std::lock_guard lock(mutex);
      LauncherFd spare = std::move(spareStream);
      if (spare.get() >= 0 && spareIdentifier == identifier && streamIsOpen(spare.get())) return spare;
    }
    return openJournalStream(identifier);
  }
  void prepareStream(const std::string& identifier) {
    LauncherFd stream = openJournalStream(identifier);
    std::lock_guard lock(mutex);
    if (spareStream.get() >= 0) return;
    spareStream = std::move(stream);
    spareIdentifier = identifier;
  }
  void reportFailure(const std::string& message) {
    FailureHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = failureHandler;
    }
    if (handler) handler(message);
  }

  std::expected<Spawned, Refusal> spawn(const fs::path& bundleURL) {
    auto manifest = LauncherBundleManifest::read(bundleURL);
    if (!manifest) return std::unexpected(Refusal{ENOENT, {}});
    if (!manifest->executable) return std::unexpected(Refusal{ENOEXEC, {}});

    std::error_code ec;
    fs::path bundle = fs::absolute(bundleURL, ec);
    if (ec) return std::unexpected(Refusal{ec.value(), {}});
    // Absolute, because the child's working directory is `/`.
    std::string executable = (bundle / *manifest->executable).string();
    std::string identifier = manifest->identifier.value_or(manifest->executable->filename().string());
    // Whoever can write the program or a directory on its way can make a
    // press run their program under this user's name. Once this says no one
    // else can, the path stays ours until the exec below.
    if (auto problem = launcherWhoElseCanReplace(executable)) {
      return std::unexpected(Refusal{EPERM, "Launch refused, the application could have been replaced: " + *problem});
    }

    LauncherFd output = takeStream(identifier);
    SpawnSetup setup;
    if (auto prepared = setup.prepare(output.get()); !prepared) {
      return std::unexpected(Refusal{prepared.error().code, {}});
    }
    std::vector<char*> envp = childEnvironment();
    char* argv[] = {executable.data(), nullptr};
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC) as
    // its own result, so a launch that returns 0 has really started.
    if (int rc = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(), argv, envp.data())) {
      return std::unexpected(Refusal{rc, {}});
    }
    // Our own unreaped child: its pid cannot have been reused yet.
    // (Through syscall: glibc 2.36's <sys/pidfd.h> cannot be used from C++.)
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Spawned{pid, LauncherFd(pidfd), std::move(identifier)};
  }

  // On the launch's own thread, once the completions have been answered.
  void follow(const std::string& key, pid_t pid, const std::string& identifier,
              std::chrono::steady_clock::time_point started) {
    auto scoped = launcherMoveIntoNewScope(pid, identifier);
    if (!scoped && scoped.error().kind == LauncherScopeError::Kind::failed) {
      bool gone = false;
      {
        std::lock_guard lock(mutex);
        auto it = records.find(key);
        gone = it == records.end() || it->second.pid != pid || it->second.pidfd.get() < 0 ||
               hasExited(it->second.pidfd.get());
      }
      // An application that has already ended cannot be moved; its end is
      // what gets reported.
      if (!gone) reportFailure("Launched app could not be moved into a scope of its own: " + scoped.error().message);
    }
    prepareStream(identifier);

    // Wait for this child alone (never any child: that would steal the
    // children of whoever else in the process forks). The record is dropped
    // while the child is still an unreaped zombie, so that once its /proc
    // entry is gone a new open is sure to start a new copy.
    siginfo_t info{};
    (void)launcherRetryAfterSignal([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
    // Reported before the reaping, so that once the process is gone its end
    // has been told.
    if (std::chrono::steady_clock::now() - started < soonAfterLaunch) {
      if (std::string message = describeEarlyFailure(info); !message.empty()) reportFailure(message);
    }
    {
      std::lock_guard lock(mutex);
      if (auto it = records.find(key); it != records.end() && it->second.pid == pid) records.erase(it);
    }
    (void)launcherRetryAfterSignal([&] { return ::waitpid(pid, nullptr, 0); });
  }
};

LauncherApplicationLaunches::LauncherApplicationLaunches(std::chrono::milliseconds soonAfterLaunch)
    : shared_(std::make_shared<Shared>()) {
  shared_->soonAfterLaunch = soonAfterLaunch;
}

LauncherApplicationLaunches::~LauncherApplicationLaunches() = default;

void LauncherApplicationLaunches::setFailureHandler(FailureHandler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->failureHandler = std::move(handler);
}

std::optional<LauncherRunningApplication> LauncherApplicationLaunches::findRunning(
    std::string_view identifier, const std::function<std::optional<LauncherRunningApplication>(pid_t)>& check) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [key, record] : shared_->records) {
    if (record.pid == 0 || record.pidfd.get() < 0 || record.identifier != identifier) continue;
    if (hasExited(record.pidfd.get())) continue;
    if (auto found = check(record.pid)) return found;
  }
  return std::nullopt;
}

void LauncherApplicationLaunches::open(const fs::path& bundleURL, LauncherWorkspace::OpenCompletion completion) {
  const std::string key = launchKey(bundleURL);
  std::shared_ptr<Shared> launches = shared_;
  // The completion is kept behind a shared pointer so that it survives a
  // failed thread creation and can still be answered here.
  auto shared = std::make_shared<LauncherWorkspace::OpenCompletion>(std::move(completion));
  {
    std::unique_lock lock(launches->mutex);
    if (auto it = launches->records.find(key); it != launches->records.end()) {
      if (it->second.pid == 0) {
        it->second.waiting.push_back(std::move(*shared));
        return;
      }
      lock.unlock();
      // Still running from an earlier open: nothing to start, but the answer
      // must still come from elsewhere than the caller's thread.
      try {
        std::thread([shared] { complete(*shared, std::nullopt); }).detach();
      } catch (const std::system_error&) {
        complete(*shared, EAGAIN);
      }
      return;
    }
    launches->records.emplace(key, Shared::Record{});
  }

  // Spawn first, here: nothing optional (the thread, the scope, the journal
  // connection) stands between the press and the application's exec.
  const auto started = std::chrono::steady_clock::now();
  std::expected<Spawned, Refusal> spawned = launches->spawn(bundleURL);
  std::vector<LauncherWorkspace::OpenCompletion> waiting;
  pid_t pid = 0;
  std::string identifier;
  {
    std::lock_guard lock(launches->mutex);
    auto it = launches->records.find(key);
    waiting = std::move(it->second.waiting);
    if (spawned) {
      pid = spawned->pid;
      identifier = spawned->identifier;
      it->second.pid = pid;
      it->second.pidfd = std::move(spawned->pidfd);
      it->second.identifier = std::move(spawned->identifier);
    } else {
      launches->records.erase(it);
    }
  }
  std::optional<long> outcome;
  std::string refusal;
  if (!spawned) {
    outcome = spawned.error().code;
    refusal = std::move(spawned.error().message);
  }

  auto run = [launches, key, pid, identifier, started, outcome, refusal, shared, waiting] {
    // The main thread may well sleep through this thread's end, so the heap
    // and stack this thread freed are handed back when it ends, as the main
    // thread trims the heap before each sleep.
    launcherReleaseWhenThisThreadEnds();
    // Said before the completion's error code, which it explains.
    if (!refusal.empty()) launches->reportFailure(refusal);
    complete(*shared, outcome);
    for (const LauncherWorkspace::OpenCompletion& other : waiting) complete(other, outcome);
    if (pid != 0) launches->follow(key, pid, identifier, started);
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread: answer here. A started child then goes unwatched and
    // unreaped; its record is dropped so that it blocks no later launch.
    if (!refusal.empty()) launches->reportFailure(refusal);
    complete(*shared, outcome);
    for (const LauncherWorkspace::OpenCompletion& other : waiting) complete(other, outcome);
    if (pid != 0) {
      std::lock_guard lock(launches->mutex);
      launches->records.erase(key);
    }
  }
}

