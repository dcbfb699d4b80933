#include "linux/LauncherBundleManifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

}  // namespace

namespace {

// launcherReadSmallRegularFileAt, also giving the opened file's status.
std::optional<std::string> readSmallRegularFileAt(int directoryFd, const char* path, std::size_t limit,
                                                  struct stat& status) {
  int fd;
  do {
    fd = ::openat(directoryFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return std::nullopt;
  std::optional<std::string> result;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) <= limit) {
    // One byte more than the file says it holds tells a file that grew
    // while being read; a /proc file (size 0) starts at a page and grows.
    // Never the whole limit at once: a press reads a few small files, and a
    // buffer of the limit would be heap the idle trim hands back and the
    // next press faults in again.
    const std::size_t ceiling = limit + 1;
    std::string data(std::min(ceiling, status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 4096),
                     '\0');
    std::size_t used = 0;
    bool failed = false;
    for (;;) {
      if (used == data.size()) {
        if (data.size() == ceiling) break;
        data.resize(std::min(ceiling, data.size() * 2));
      }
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

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The manifest at `manifestPath`, whose status a stat just gave: the kept
// one while the file is the same, else read anew (and kept).
std::optional<LauncherBundleManifest> manifestAt(const std::string& manifestPath, const struct stat& seen) {
  auto& cache = LauncherManifestCache::shared();
  if (auto kept = cache.find(manifestPath, seen)) return kept;
  // Before the read: the file must have settled by the time it is read,
  // not merely by some later moment.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat status {};
  auto text = readSmallRegularFileAt(AT_FDCWD, manifestPath.c_str(), kManifestLimit, status);
  if (!text) return std::nullopt;
  auto manifest = LauncherBundleManifest::parse(*text);
  // The identity of the file actually read, not of the one stat'ed before.
  cache.keep(manifestPath, status, manifest, now);
  return manifest;
}

}  // namespace

std::optional<LauncherBundleManifest> LauncherManifestCache::find(const std::string& path, const struct stat& status) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.path != path) continue;
    if (entry.device == status.st_dev && entry.inode == status.st_ino && entry.size == status.st_size &&
        sameTime(entry.modified, status.st_mtim) && sameTime(entry.changed, status.st_ctim)) {
      return entry.manifest;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void LauncherManifestCache::keep(const std::string& path, const struct stat& status,
                                 const LauncherBundleManifest& manifest, const timespec& now) {
  // A second write within the same timestamp tick as the first (2 s on FAT,
  // a scheduler tick elsewhere) leaves size and times as they were; only a
  // file whose last change lies further back than any tick can be told
  // apart from its next version.
  const long long sinceChange = (static_cast<long long>(now.tv_sec) - status.st_ctim.tv_sec) * 1'000'000'000LL +
                                (now.tv_nsec - status.st_ctim.tv_nsec);
  const bool settled = sinceChange > static_cast<long long>(settledSeconds) * 1'000'000'000LL;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
  if (!settled) return;
  if (entries_.size() >= capacity) entries_.clear();
  entries_.push_back(Entry{path, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim, manifest});
}

LauncherManifestCache& LauncherManifestCache::shared() {
  static LauncherManifestCache cache;
  return cache;
}

std::optional<std::string> launcherReadSmallRegularFileAt(int directoryFd, const char* path, std::size_t limit) {
  struct stat status {};
  return readSmallRegularFileAt(directoryFd, path, limit, status);
}

bool launcherHoldsManifest(const fs::path& directory) {
  struct stat st {};
  return ::stat((directory / LauncherBundleManifest::path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> launcherNearestBundle(const fs::path& executable) {
  fs::path directory = executable.parent_path();
  while (!directory.empty()) {
    if (launcherHoldsManifest(directory)) return directory;
    fs::path up = directory.parent_path();
    if (up == directory) break;
    directory = std::move(up);
  }
  return std::nullopt;
}

LauncherBundleManifest LauncherBundleManifest::parse(std::string_view text) {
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

std::optional<LauncherBundleManifest> LauncherBundleManifest::read(const fs::path& bundleURL) {
  const std::string manifestPath = (bundleURL / path).string();
  struct stat status {};
  if (::stat(manifestPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return manifestAt(manifestPath, status);
}

std::optional<LauncherBundleManifest> launcherBundleManifestIn(const fs::path& directory) {
  const std::string manifestPath = (directory / LauncherBundleManifest::path).string();
  struct stat status {};
  if (::stat(manifestPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return manifestAt(manifestPath, status).value_or(LauncherBundleManifest{});
}
