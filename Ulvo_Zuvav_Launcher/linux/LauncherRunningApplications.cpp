#include "linux/LauncherRunningApplications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/LauncherBundleManifest.hpp"
#include "linux/LauncherSystemdScope.hpp"

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether /proc/<pid>/status names a live process of our real user. State
// and Uid are among its first lines, so only the head is read, into the
// stack: the whole file (longer with every supplementary group) is neither
// needed nor allocated, and one read normally brings all of it.
bool isLiveProcessOfRealUser(int procFd, std::string_view pid) {
  char path[32];
  if (pid.size() + sizeof "/status" > sizeof path) return false;
  std::memcpy(path, pid.data(), pid.size());
  std::memcpy(path + pid.size(), "/status", sizeof "/status");
  int fd;
  do {
    fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  char head[2048];
  std::size_t used = 0;
  char state = '?';
  std::optional<uid_t> realUid;
  std::size_t parsed = 0;
  while (used < sizeof head && (state == '?' || !realUid)) {
    const ssize_t n = ::read(fd, head + used, sizeof head - used);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    // Whole lines only; a line cut by the end of this read is taken with
    // the next one.
    std::string_view rest(head + parsed, used - parsed);
    while (true) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      parsed += end + 1;
      if (line.starts_with("State:")) {
        std::string_view value = trimmed(line.substr(6));
        if (!value.empty()) state = value.front();
      } else if (line.starts_with("Uid:")) {
        std::string_view value = trimmed(line.substr(4));
        uid_t uid{};
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
        if (ec == std::errc{} && ptr != value.data()) realUid = uid;
      }
    }
  }
  ::close(fd);
  // The real user of this process: it never changes its identity.
  static const uid_t ourRealUid = ::getuid();
  return state != 'Z' && state != 'X' && realUid == ourRealUid;
}

bool isPid(std::string_view name) {
  return !name.empty() && name.front() >= '1' && name.front() <= '9' &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The rule for one question: is an executable inside a bundle with this
// identifier? Most processes run the same few programs (/usr/bin/...), so
// each executable path is decided once and each directory looked at once,
// within one look. No verdict is kept between looks, since a bundle may be
// installed or removed between two presses: each look stats the directories
// again, and only a manifest whose file is still the same one is taken as
// read before (LauncherBundleManifest::read).
class BundleMatcher {
 public:
  explicit BundleMatcher(std::string_view identifier) : identifier_(identifier) {}

  // Process `pid` (a name under the /proc at `procFd`) when it runs such an
  // executable and is a live process of our real user. The exe link is the
  // first thing read: a kernel thread, a zombie and (for an unprivileged
  // caller) another user's process fail there, at the cost the look needs
  // anyway. The status file is read only for a process that matched.
  std::optional<LauncherRunningApplication> check(int procFd, std::string_view pid) {
    char path[32];
    if (pid.size() + sizeof "/exe" > sizeof path) return std::nullopt;
    std::memcpy(path, pid.data(), pid.size());
    std::memcpy(path + pid.size(), "/exe", sizeof "/exe");
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFd, path, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target || target[0] != '/') return std::nullopt;
    const std::string_view executable(target, static_cast<std::size_t>(n));
    if (!matches(executable) || !isLiveProcessOfRealUser(procFd, pid)) return std::nullopt;
    long number = 0;
    std::from_chars(pid.data(), pid.data() + pid.size(), number);
    return LauncherRunningApplication{number, fs::path(executable)};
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

  bool matches(std::string_view executable) {
    if (auto it = verdicts_.find(executable); it != verdicts_.end()) return it->second;
    const bool verdict = decide(executable);
    verdicts_.emplace(std::string(executable), verdict);
    return verdict;
  }

  bool decide(std::string_view executable) {
    fs::path directory = fs::path(executable).parent_path();
    while (!directory.empty()) {
      auto [it, inserted] = directories_.try_emplace(directory.string());
      if (inserted) {
        if (auto manifest = launcherBundleManifestIn(directory)) {
          it->second.isBundle = true;
          it->second.identifier = std::move(manifest->identifier);
        }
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

int openDirectory(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// The pids listed in the directory at `fd`, largest first: an application
// the user started runs under a larger pid than the session's services,
// which make up most of the list. (Pids wrap, so this orders the look; it
// never decides the answer.) Entries are taken straight from getdents64:
// only the name is needed, and a name that is not a pid costs nothing more.
std::vector<std::uint32_t> listPids(int fd) {
  std::vector<std::uint32_t> pids;
  // The descriptor is held between looks: each listing starts afresh.
  if (::lseek(fd, 0, SEEK_SET) != 0) return pids;
  pids.reserve(1024);
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      // Processes only ("self" and "thread-self" would name ourselves).
      if (name[0] < '1' || name[0] > '9') continue;
      std::uint32_t pid = 0;
      const char* end = name + std::strlen(name);
      if (auto [ptr, ec] = std::from_chars(name, end, pid); ec == std::errc{} && ptr == end) pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end(), std::greater<>());
  return pids;
}

}  // namespace

std::optional<fs::path> LauncherRunningApplications::discoverAppSlice() {
  const std::string uid = std::to_string(::getuid());
  const std::string manager = "user@" + uid + ".service";
  std::string own;
  if (auto text = launcherReadSmallRegularFileAt(AT_FDCWD, "/proc/self/cgroup", 64 * 1024)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.starts_with("0::")) own = line.substr(3);
    }
  }
  // A hybrid system mounts the v2 hierarchy at .../unified.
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

LauncherRunningApplications::HeldDirectory::~HeldDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

LauncherRunningApplications::HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LauncherRunningApplications::HeldDirectory& LauncherRunningApplications::HeldDirectory::operator=(
    HeldDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int LauncherRunningApplications::HeldDirectory::get() {
  if (fd_ < 0) fd_ = openDirectory(path_.c_str());
  return fd_;
}

std::optional<LauncherRunningApplication> LauncherRunningApplications::process(pid_t pid, std::string_view identifier) {
  const int proc = procRoot_.get();
  if (proc < 0) return std::nullopt;
  char name[16];
  auto [end, ec] = std::to_chars(name, name + sizeof name, pid);
  if (ec != std::errc{}) return std::nullopt;
  return BundleMatcher(identifier).check(proc, std::string_view(name, static_cast<std::size_t>(end - name)));
}

std::optional<LauncherRunningApplication> LauncherRunningApplications::inApplicationUnits(std::string_view identifier) {
  if (!options_.appSlice) return std::nullopt;
  DIR* slice = ::opendir(options_.appSlice->c_str());
  if (slice == nullptr) return std::nullopt;
  const int proc = procRoot_.get();
  BundleMatcher matcher(identifier);
  std::optional<LauncherRunningApplication> found;
  while (!found && proc >= 0) {
    dirent* entry = ::readdir(slice);
    if (entry == nullptr) break;
    if (entry->d_type != DT_DIR || !launcherIsAppUnitOf(entry->d_name, identifier)) continue;
    const std::string procs = std::string(entry->d_name) + "/cgroup.procs";
    auto text = launcherReadSmallRegularFileAt(::dirfd(slice), procs.c_str(), 64 * 1024);
    std::string_view rest = text ? std::string_view(*text) : std::string_view{};
    while (!found && !rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view pid = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (isPid(pid)) found = matcher.check(proc, pid);
    }
  }
  ::closedir(slice);
  return found;
}

std::optional<LauncherRunningApplication> LauncherRunningApplications::inAllProcesses(std::string_view identifier) {
  const int proc = processRoot_.get();
  if (proc < 0) return std::nullopt;
  BundleMatcher matcher(identifier);
  // While the application runs, every press asks again: the process found
  // last time answers with one look, whatever else the desktop runs.
  if (!lastFoundProcess_.empty()) {
    if (auto found = matcher.check(proc, lastFoundProcess_)) return found;
    lastFoundProcess_.clear();
  }
  for (std::uint32_t pid : listPids(proc)) {
    char name[16];
    auto [end, ec] = std::to_chars(name, name + sizeof name, pid);
    if (ec != std::errc{}) continue;
    const std::string_view text(name, static_cast<std::size_t>(end - name));
    if (auto found = matcher.check(proc, text)) {
      lastFoundProcess_ = text;
      return found;
    }
  }
  return std::nullopt;
}
