#include "linux/LauncherBundleManifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

std::optional<std::string> launcherReadSmallRegularFileAt(int directoryFd, const char* path, std::size_t limit) {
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
  auto text = launcherReadSmallRegularFileAt(AT_FDCWD, (bundleURL / path).c_str(), kManifestLimit);
  if (!text) return std::nullopt;
  return parse(*text);
}
