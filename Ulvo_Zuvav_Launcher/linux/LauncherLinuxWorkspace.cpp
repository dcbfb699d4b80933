#include "linux/LauncherLinuxWorkspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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
std::optional<std::string> readSmallRegularFile(const fs::path& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

std::optional<std::string> readLink(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// From /proc/<pid>/status: the state letter and the real uid.
struct ProcessStatus {
  char state = '?';
  std::optional<uid_t> realUid;
};

std::optional<ProcessStatus> processStatus(std::string_view pid) {
  auto text = readSmallRegularFile("/proc/" + std::string(pid) + "/status", 16 * 1024);
  // /proc files report size 0, so the size check above passes and the read
  // is bounded by the limit instead.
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

  // Returns 0 or the errno value of the step that failed.
  int prepare() {
    if (!actionsReady_ || !attributesReady_) return ENOMEM;
    // The child must not keep anything of ours alive: not the X connection,
    // not the signalfd, not an inotify watch. closefrom runs last, after the
    // three standard streams are in place.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return rc;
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

std::expected<pid_t, int> spawnBundle(const fs::path& bundleURL) {
  auto manifest = LauncherLinuxWorkspace::readManifest(bundleURL);
  if (!manifest) return std::unexpected(ENOENT);
  if (!manifest->executable) return std::unexpected(ENOEXEC);

  std::error_code ec;
  fs::path bundle = fs::absolute(bundleURL, ec);
  if (ec) return std::unexpected(ec.value());
  // Absolute, because the child's working directory is `/`.
  std::string executable = (bundle / *manifest->executable).string();

  SpawnSetup setup;
  if (int rc = setup.prepare()) return std::unexpected(rc);
  std::vector<char*> envp = childEnvironment();
  char* argv[] = {executable.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC) as
  // its own result, so a launch that returns 0 has really started.
  if (int rc = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(), argv, envp.data())) {
    return std::unexpected(rc);
  }
  return pid;
}

void complete(const LauncherWorkspace::OpenCompletion& completion, std::optional<long> errorCode) {
  if (completion) completion(errorCode);
}

}  // namespace

// The launches this workspace has started and not yet seen exit, by bundle
// URL. Shared with the launch threads, which may outlive the workspace.
struct LauncherLinuxWorkspace::Launches {
  struct Record {
    pid_t pid = 0;  // 0 while the launch is still starting
    std::vector<OpenCompletion> waiting;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Record> records;
};

LauncherLinuxWorkspace::LauncherLinuxWorkspace(fs::path executablePath)
    : executablePath_(std::move(executablePath)), launches_(std::make_shared<Launches>()) {}

LauncherLinuxWorkspace::~LauncherLinuxWorkspace() = default;

fs::path LauncherLinuxWorkspace::mainBundleURL() {
  std::error_code ec;
  fs::path executable =
      executablePath_.empty() ? fs::read_symlink("/proc/self/exe", ec) : fs::weakly_canonical(executablePath_, ec);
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
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;

  // Directory -> whether it is a bundle, and its identifier. Most processes
  // run from the same few directories (/usr/bin), so each is looked at once.
  struct Directory {
    bool isBundle = false;
    std::optional<std::string> identifier;
  };
  std::unordered_map<std::string, Directory> directories;
  auto lookUp = [&](const fs::path& directory) -> const Directory& {
    auto [it, inserted] = directories.try_emplace(directory.string());
    if (inserted && holdsManifest(directory)) {
      it->second.isBundle = true;
      if (auto manifest = readManifest(directory)) it->second.identifier = manifest->identifier;
    }
    return it->second;
  };
  auto inBundleWithIdentifier = [&](const fs::path& executable) {
    fs::path directory = executable.parent_path();
    while (!directory.empty()) {
      const Directory& entry = lookUp(directory);
      if (entry.isBundle) return entry.identifier == bundleIdentifier;
      fs::path up = directory.parent_path();
      if (up == directory) break;
      directory = std::move(up);
    }
    return false;
  };

  const uid_t me = ::getuid();
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // A zombie has no executable left, and another user's process refuses
    // the read unless we are privileged: both fall out here, cheaply.
    auto executable = readLink("/proc/" + std::string(name) + "/exe");
    if (!executable || !executable->starts_with('/')) continue;
    if (!inBundleWithIdentifier(*executable)) continue;
    auto status = processStatus(name);
    found = status && status->state != 'Z' && status->state != 'X' && status->realUid == me;
  }
  ::closedir(proc);
  return found;
}

void LauncherLinuxWorkspace::openApplication(const fs::path& bundleURL, const OpenConfiguration& /*configuration*/,
                                             OpenCompletion completion) {
  const std::string key = launchKey(bundleURL);
  std::shared_ptr<Launches> launches = launches_;
  {
    std::unique_lock lock(launches->mutex);
    if (auto it = launches->records.find(key); it != launches->records.end()) {
      if (it->second.pid == 0) {
        it->second.waiting.push_back(std::move(completion));
        return;
      }
      lock.unlock();
      // Still running from an earlier open: nothing to start, but the answer
      // must still come from elsewhere than the caller's thread.
      auto shared = std::make_shared<OpenCompletion>(std::move(completion));
      try {
        std::thread([shared] { complete(*shared, std::nullopt); }).detach();
      } catch (const std::system_error&) {
        complete(*shared, EAGAIN);
      }
      return;
    }
    launches->records.emplace(key, Launches::Record{});
  }

  // The launch thread spawns, answers, and then stays to reap the child. The
  // completion is kept behind a shared pointer so that it survives a failed
  // thread creation and can still be answered here.
  auto shared = std::make_shared<OpenCompletion>(std::move(completion));
  auto run = [launches, key, bundleURL, shared] {
    std::expected<pid_t, int> spawned = spawnBundle(bundleURL);
    std::vector<OpenCompletion> waiting;
    {
      std::lock_guard lock(launches->mutex);
      auto it = launches->records.find(key);
      waiting = std::move(it->second.waiting);
      if (spawned) {
        it->second.pid = *spawned;
      } else {
        launches->records.erase(it);
      }
    }
    std::optional<long> outcome;
    if (!spawned) outcome = spawned.error();
    complete(*shared, outcome);
    for (const OpenCompletion& other : waiting) complete(other, outcome);
    if (!spawned) return;

    // Wait for this child alone (never any child: that would steal the
    // children of whoever else in the process forks). The record is dropped
    // while the child is still an unreaped zombie, so that once its /proc
    // entry is gone a new open is sure to start a new copy.
    const pid_t pid = *spawned;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    {
      std::lock_guard lock(launches->mutex);
      if (auto it = launches->records.find(key); it != launches->records.end() && it->second.pid == pid) {
        launches->records.erase(it);
      }
    }
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    std::vector<OpenCompletion> waiting;
    {
      std::lock_guard lock(launches->mutex);
      auto it = launches->records.find(key);
      waiting = std::move(it->second.waiting);
      launches->records.erase(it);
    }
    complete(*shared, EAGAIN);
    for (const OpenCompletion& other : waiting) complete(other, EAGAIN);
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
  auto text = readSmallRegularFile(bundleURL / manifestPath, kManifestLimit);
  if (!text) return std::nullopt;
  return parseManifest(*text);
}
