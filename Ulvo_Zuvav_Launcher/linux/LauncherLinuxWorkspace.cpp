#include "linux/LauncherLinuxWorkspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/LauncherJournalProtocol.hpp"
#include "linux/LauncherThreadMemory.hpp"
#include "linux/LauncherSystemdScope.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A manifest is a handful of lines; anything far larger is not one, and a
// bound keeps a hostile file from being read whole.
constexpr std::size_t kManifestLimit = 64 * 1024;

constexpr std::string_view kIdentifierKey = "X-Bundle-Identifier";
constexpr std::string_view kExecutableKey = "X-Bundle-Executable";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The desktop-entry string escapes; an unknown escape is kept as written.
std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[i + 1]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += value[i];
        out += value[i + 1];
        break;
    }
    ++i;
  }
  return out;
}

// Opened without blocking and checked on the descriptor, so a FIFO or a
// device planted at the manifest's place is refused instead of hanging us.
std::optional<std::string> readSmallRegularFileAt(int directoryFd, const char* path, std::size_t limit) {
  int fd;
  do {
    fd = ::openat(directoryFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    std::string data(limit + 1, '\0');
    std::size_t used = 0;
    bool failed = false;
    while (used < data.size()) {
      ssize_t n = ::read(fd, data.data() + used, data.size() - used);
      if (n == -1 && errno == EINTR) continue;
      if (n == -1) {
        failed = true;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (!failed && used <= limit) {
      data.resize(used);
      result = std::move(data);
    }
  }
  ::close(fd);
  return result;
}

bool holdsManifest(const fs::path& directory) {
  struct stat st {};
  return ::stat((directory / LauncherLinuxWorkspace::manifestPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The nearest ancestor of `executable` holding a manifest.
std::optional<fs::path> nearestBundle(const fs::path& executable) {
  fs::path directory = executable.parent_path();
  while (!directory.empty()) {
    if (holdsManifest(directory)) return directory;
    fs::path up = directory.parent_path();
    if (up == directory) break;
    directory = std::move(up);
  }
  return std::nullopt;
}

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

std::optional<std::string> readLinkAt(int directoryFd, const char* path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(directoryFd, path, buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// From /proc/<pid>/status: the state letter and the real uid.
struct ProcessStatus {
  char state = '?';
  std::optional<uid_t> realUid;
};

std::optional<ProcessStatus> processStatus(int procFd, std::string_view pid) {
  const std::string path = std::string(pid) + "/status";
  // /proc files report size 0, so the size check passes and the read is
  // bounded by the limit instead.
  auto text = readSmallRegularFileAt(procFd, path.c_str(), 16 * 1024);
  if (!text) return std::nullopt;
  ProcessStatus status;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("State:")) {
      std::string_view value = trimmed(line.substr(6));
      if (!value.empty()) status.state = value.front();
    } else if (line.starts_with("Uid:")) {
      std::string_view value = trimmed(line.substr(4));
      uid_t uid{};
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (ec == std::errc{} && ptr != value.data()) status.realUid = uid;
    }
  }
  return status;
}

bool isLiveProcessOfRealUser(int procFd, std::string_view pid) {
  auto status = processStatus(procFd, pid);
  return status && status->state != 'Z' && status->state != 'X' && status->realUid == ::getuid();
}

// The rule for one question: is an executable inside a bundle with this
// identifier? Most processes run the same few programs (/usr/bin/...), so
// each executable path is decided once and each directory looked at once.
class BundleMatcher {
 public:
  explicit BundleMatcher(std::string_view identifier) : identifier_(identifier) {}

  bool matches(std::string_view executable) {
    if (auto it = verdicts_.find(executable); it != verdicts_.end()) return it->second;
    const bool verdict = decide(executable);
    verdicts_.emplace(std::string(executable), verdict);
    return verdict;
  }

  // Whether process `pid` (a name under the /proc at `procFd`) runs such an
  // executable and is a live process of our real user. The status file is
  // read only for a process that matched.
  bool runsBundle(int procFd, std::string_view pid) {
    char path[64];
    if (pid.size() + sizeof "/exe" > sizeof path) return false;
    std::memcpy(path, pid.data(), pid.size());
    std::memcpy(path + pid.size(), "/exe", sizeof "/exe");
    auto executable = readLinkAt(procFd, path);
    if (!executable || !executable->starts_with('/')) return false;
    return matches(*executable) && isLiveProcessOfRealUser(procFd, pid);
  }

 private:
  struct Directory {
    bool isBundle = false;
    std::optional<std::string> identifier;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  bool decide(std::string_view executable) {
    fs::path directory = fs::path(executable).parent_path();
    while (!directory.empty()) {
      auto [it, inserted] = directories_.try_emplace(directory.string());
      if (inserted && holdsManifest(directory)) {
        it->second.isBundle = true;
        if (auto manifest = LauncherLinuxWorkspace::readManifest(directory)) it->second.identifier = manifest->identifier;
      }
      if (it->second.isBundle) return it->second.identifier == identifier_;
      fs::path up = directory.parent_path();
      if (up == directory) break;
      directory = std::move(up);
    }
    return false;
  }

  std::string_view identifier_;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> verdicts_;
  std::unordered_map<std::string, Directory> directories_;
};

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether a pidfd reports its process gone (or cannot say).
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n == -1 && errno == EINTR);
  return n != 0;
}

// The user manager's app.slice in the cgroup v2 hierarchy: under the
// manager this process itself runs in, else at the standard place for the
// real user. A hybrid system mounts the v2 hierarchy at .../unified.
std::optional<fs::path> discoverAppSlice() {
  const std::string uid = std::to_string(::getuid());
  const std::string manager = "user@" + uid + ".service";
  std::string own;
  if (auto text = readSmallRegularFileAt(AT_FDCWD, "/proc/self/cgroup", 64 * 1024)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.starts_with("0::")) own = line.substr(3);
    }
  }
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs fsInfo {};
    if (::statfs(mount, &fsInfo) != 0 || fsInfo.f_type != CGROUP2_SUPER_MAGIC) continue;
    if (std::size_t at = own.find("/" + manager + "/"); at != std::string::npos) {
      return fs::path(mount) / own.substr(1, at + manager.size()) / "app.slice";
    }
    return fs::path(mount) / "user.slice" / ("user-" + uid + ".slice") / manager / "app.slice";
  }
  return std::nullopt;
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
  // /dev/null does. Returns 0 or the errno value of the step that failed.
  int prepare(int output) {
    if (!actionsReady_ || !attributesReady_) return ENOMEM;
    // The child must not keep anything of ours alive: not the X connection,
    // not the signalfd, not an inotify watch. closefrom runs last, after the
    // three standard streams are in place.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (output >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output, 1)) return rc;
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output, 2)) return rc;
    } else {
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return rc;
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, "/")) return rc;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;

    // The launcher blocks SIGTERM and SIGINT to read them from a signalfd,
    // and ignored dispositions would survive exec as well; an application
    // must start with neither. (glibc keeps its two internal signals, 32 and
    // 33, ignored in the child whatever we ask; sigfillset leaves them out.)
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
    // A session of its own: the application outlives the launcher and is not
    // hit by signals meant for the launcher's process group.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

// A stream into the journal under `identifier`, close-on-exec in this
// process; none when there is no journal.
FileDescriptor openJournalStream(const std::string& identifier) {
  // The stream's header is line-based: a control character in the name (the
  // manifest's escapes allow one) must not reach it.
  std::string name = identifier;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  int fd = launcherOpenJournalStream(name, LOG_INFO);
  if (fd < 0) return FileDescriptor();
  return FileDescriptor(fd);
}

// A prepared stream is used only while the journal still holds its end.
bool streamIsOpen(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n == -1 && errno == EINTR);
  return n == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

struct Spawned {
  pid_t pid;
  FileDescriptor pidfd;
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

// The launches this workspace has started and not yet seen exit, by bundle
// URL. Shared with the launch threads, which may outlive the workspace.
struct LauncherLinuxWorkspace::Launches {
  struct Record {
    pid_t pid = 0;  // 0 while the launch is still starting
    FileDescriptor pidfd;
    std::string identifier;
    std::vector<OpenCompletion> waiting;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Record> records;
  FailureHandler failureHandler;
  // A journal stream made ready for the next launch of `spareIdentifier`,
  // so that connecting to the journal never stands between a press and the
  // application's start.
  FileDescriptor spareStream;
  std::string spareIdentifier;

  FileDescriptor takeStream(const std::string& identifier) {
    {
      std::lock_guard lock(mutex);
      FileDescriptor spare = std::move(spareStream);
      if (spare.get() >= 0 && spareIdentifier == identifier && streamIsOpen(spare.get())) return spare;
    }
    return openJournalStream(identifier);
  }
  void prepareStream(const std::string& identifier) {
    FileDescriptor stream = openJournalStream(identifier);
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

  std::expected<Spawned, int> spawn(const fs::path& bundleURL) {
    auto manifest = LauncherLinuxWorkspace::readManifest(bundleURL);
    if (!manifest) return std::unexpected(ENOENT);
    if (!manifest->executable) return std::unexpected(ENOEXEC);

    std::error_code ec;
    fs::path bundle = fs::absolute(bundleURL, ec);
    if (ec) return std::unexpected(ec.value());
    // Absolute, because the child's working directory is `/`.
    std::string executable = (bundle / *manifest->executable).string();
    std::string identifier = manifest->identifier.value_or(manifest->executable->filename().string());

    FileDescriptor output = takeStream(identifier);
    SpawnSetup setup;
    if (int rc = setup.prepare(output.get())) return std::unexpected(rc);
    std::vector<char*> envp = childEnvironment();
    char* argv[] = {executable.data(), nullptr};
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC) as
    // its own result, so a launch that returns 0 has really started.
    if (int rc = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(), argv, envp.data())) {
      return std::unexpected(rc);
    }
    // Our own unreaped child: its pid cannot have been reused yet.
    // (Through syscall: glibc 2.36's <sys/pidfd.h> cannot be used from C++.)
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Spawned{pid, FileDescriptor(pidfd), std::move(identifier)};
  }

  // On the launch's own thread, once the completions have been answered.
  void follow(const std::string& key, pid_t pid, const std::string& identifier,
              std::chrono::steady_clock::time_point started, std::chrono::milliseconds soon) {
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
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    // Reported before the reaping, so that once the process is gone its end
    // has been told.
    if (std::chrono::steady_clock::now() - started < soon) {
      if (std::string message = describeEarlyFailure(info); !message.empty()) reportFailure(message);
    }
    {
      std::lock_guard lock(mutex);
      if (auto it = records.find(key); it != records.end() && it->second.pid == pid) records.erase(it);
    }
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
};

LauncherLinuxWorkspace::LauncherLinuxWorkspace(fs::path executablePath)
    : LauncherLinuxWorkspace([&] {
        Options options;
        options.executablePath = std::move(executablePath);
        return options;
      }()) {}

LauncherLinuxWorkspace::LauncherLinuxWorkspace(Options options)
    : options_(std::move(options)), launches_(std::make_shared<Launches>()) {
  if (!options_.appSlice) options_.appSlice = discoverAppSlice();
}

LauncherLinuxWorkspace::~LauncherLinuxWorkspace() = default;

void LauncherLinuxWorkspace::setFailureHandler(FailureHandler handler) {
  std::lock_guard lock(launches_->mutex);
  launches_->failureHandler = std::move(handler);
}

fs::path LauncherLinuxWorkspace::mainBundleURL() {
  std::error_code ec;
  const fs::path& override = options_.executablePath;
  fs::path executable = override.empty() ? fs::read_symlink("/proc/self/exe", ec) : fs::weakly_canonical(override, ec);
  if (ec || executable.empty()) return {};
  if (auto bundle = nearestBundle(executable)) return *bundle;
  return executable.parent_path();
}

std::optional<std::string> LauncherLinuxWorkspace::bundleIdentifier(const fs::path& bundleURL) {
  auto manifest = readManifest(bundleURL);
  if (!manifest) return std::nullopt;
  return manifest->identifier;
}

bool LauncherLinuxWorkspace::hasRunningApplication(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty()) return false;
  {
    BundleMatcher matcher(bundleIdentifier);
    std::lock_guard lock(launches_->mutex);
    for (const auto& [key, record] : launches_->records) {
      if (record.pid == 0 || record.pidfd.get() < 0 || record.identifier != bundleIdentifier) continue;
      // Read while its pidfd says it lives: the pid is still that process.
      if (!hasExited(record.pidfd.get()) && matcher.runsBundle(AT_FDCWD, "/proc/" + std::to_string(record.pid))) {
        return true;
      }
    }
  }
  if (auto inSlice = runsInAppSlice(bundleIdentifier)) return *inSlice;
  return runsAnywhere(bundleIdentifier);
}

std::optional<bool> LauncherLinuxWorkspace::runsInAppSlice(std::string_view bundleIdentifier) {
  if (!options_.appSlice) return std::nullopt;
  DIR* slice = ::opendir(options_.appSlice->c_str());
  if (slice == nullptr) {
    // The manager runs but nothing has been started in app.slice yet.
    struct stat st {};
    if (errno == ENOENT && ::stat(options_.appSlice->parent_path().c_str(), &st) == 0) return false;
    return std::nullopt;
  }
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  BundleMatcher matcher(bundleIdentifier);
  bool found = false;
  while (!found && proc >= 0) {
    dirent* entry = ::readdir(slice);
    if (entry == nullptr) break;
    if (entry->d_type != DT_DIR || !launcherIsAppUnitOf(entry->d_name, bundleIdentifier)) continue;
    const std::string procs = std::string(entry->d_name) + "/cgroup.procs";
    auto text = readSmallRegularFileAt(::dirfd(slice), procs.c_str(), 64 * 1024);
    std::string_view rest = text ? std::string_view(*text) : std::string_view{};
    while (!found && !rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view pid = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos) {
        found = matcher.runsBundle(proc, pid);
      }
    }
  }
  if (proc >= 0) ::close(proc);
  ::closedir(slice);
  return found;
}

bool LauncherLinuxWorkspace::runsAnywhere(std::string_view bundleIdentifier) {
  DIR* proc = ::opendir(options_.processRoot.c_str());
  if (proc == nullptr) return false;
  const int procFd = ::dirfd(proc);
  BundleMatcher matcher(bundleIdentifier);
  // While the application runs, every press asks again: the process found
  // last time answers with one look, whatever else the desktop runs.
  if (!lastFoundProcess_.empty() && matcher.runsBundle(procFd, lastFoundProcess_)) {
    ::closedir(proc);
    return true;
  }
  lastFoundProcess_.clear();
  // Newest first: an application the user started runs under a larger pid
  // than the session's services, which make up most of the list. (Pids wrap,
  // so this orders the scan; it never decides the answer.)
  std::vector<std::uint32_t> pids;
  while (dirent* entry = ::readdir(proc)) {
    // Processes only ("self" and "thread-self" would name ourselves).
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::uint32_t pid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (auto [ptr, ec] = std::from_chars(entry->d_name, end, pid); ec == std::errc{} && ptr == end) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end(), std::greater<>());
  bool found = false;
  for (std::uint32_t pid : pids) {
    char name[16];
    auto [end, ec] = std::to_chars(name, name + sizeof name, pid);
    if (ec != std::errc{}) continue;
    const std::string_view text(name, static_cast<std::size_t>(end - name));
    if (matcher.runsBundle(procFd, text)) {
      lastFoundProcess_ = text;
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void LauncherLinuxWorkspace::openApplication(const fs::path& bundleURL, const OpenConfiguration& /*configuration*/,
                                             OpenCompletion completion) {
  const std::string key = launchKey(bundleURL);
  std::shared_ptr<Launches> launches = launches_;
  // The completion is kept behind a shared pointer so that it survives a
  // failed thread creation and can still be answered here.
  auto shared = std::make_shared<OpenCompletion>(std::move(completion));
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
    launches->records.emplace(key, Launches::Record{});
  }

  // Spawn first, here: nothing optional (the thread, the scope, the journal
  // connection) stands between the press and the application's exec.
  const auto started = std::chrono::steady_clock::now();
  std::expected<Spawned, int> spawned = launches->spawn(bundleURL);
  std::vector<OpenCompletion> waiting;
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
  if (!spawned) outcome = spawned.error();

  const std::chrono::milliseconds soon = options_.soonAfterLaunch;
  auto run = [launches, key, pid, identifier, started, soon, outcome, shared, waiting] {
    // The main thread may well sleep through this thread's end, so the heap
    // and stack this thread freed are handed back when it ends, as the main
    // thread trims the heap before each sleep.
    launcherReleaseWhenThisThreadEnds();
    complete(*shared, outcome);
    for (const OpenCompletion& other : waiting) complete(other, outcome);
    if (pid != 0) launches->follow(key, pid, identifier, started, soon);
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread: answer here. A started child then goes unwatched and
    // unreaped; its record is dropped so that it blocks no later launch.
    complete(*shared, outcome);
    for (const OpenCompletion& other : waiting) complete(other, outcome);
    if (pid != 0) {
      std::lock_guard lock(launches->mutex);
      launches->records.erase(key);
    }
  }
}

LauncherBundleManifest LauncherLinuxWorkspace::parseManifest(std::string_view text) {
  std::optional<std::string> identifier;
  std::optional<std::string> executable;
  int identifierCount = 0;
  int executableCount = 0;
  bool inEntry = false;
  bool entrySeen = false;

  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '[') {
      if (inEntry) break;  // the group has ended; a later one is never read
      inEntry = !entrySeen && content == "[Desktop Entry]";
      entrySeen = entrySeen || inEntry;
      continue;
    }
    if (!inEntry) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    if (key == kIdentifierKey) {
      ++identifierCount;
      identifier = unescaped(value);
    } else if (key == kExecutableKey) {
      ++executableCount;
      executable = unescaped(value);
    }
  }

  LauncherBundleManifest manifest;
  if (identifierCount == 1 && !identifier->empty()) manifest.identifier = std::move(identifier);
  if (executableCount == 1 && !executable->empty()) {
    fs::path path(*executable);
    bool escapes = path.is_absolute();
    for (const fs::path& part : path) escapes = escapes || part == "..";
    if (!escapes) manifest.executable = std::move(path);
  }
  return manifest;
}

std::optional<LauncherBundleManifest> LauncherLinuxWorkspace::readManifest(const fs::path& bundleURL) {
  auto text = readSmallRegularFileAt(AT_FDCWD, (bundleURL / manifestPath).c_str(), kManifestLimit);
  if (!text) return std::nullopt;
  return parseManifest(*text);
}
