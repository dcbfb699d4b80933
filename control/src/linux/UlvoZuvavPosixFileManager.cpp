// The POSIX file manager, clock and identifier source.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"
#include "UlvoZuvavControl/UlvoZuvavEntitlements.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"
#include "UlvoZuvavControl/UlvoZuvavUUID.hpp"

namespace {

UlvoZuvavPlatformError lastError(const char* operation, const std::filesystem::path& path, int error = errno) {
  return UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), operation, path.string()};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A container must be ours alone: a real directory (not a link), owned by the
// effective user, with no group or other permission bits. Anything else may
// be another user's plant and reads as no container.
bool isPrivateDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// A group identifier becomes one path component; it must not be able to
// name another place.
bool isPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class PosixFileManager final : public UlvoZuvavFileManager {
 public:
  std::optional<std::filesystem::path> containerURL(std::string_view appGroupIdentifier) override {
    if (!isPathComponent(appGroupIdentifier)) return std::nullopt;
    if (!UlvoZuvavEntitlements::embedded().grants(appGroupIdentifier)) return std::nullopt;
    const auto container = UlvoZuvavControlStore::groupContainerURL(appGroupIdentifier, *this);
    // The parents are ordinary directories of the home; only the container
    // itself is made private.
    std::error_code ignored;
    std::filesystem::create_directories(container.parent_path(), ignored);
    if (::mkdir(container.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateDirectory(container)) return std::nullopt;
    return container;
  }

  std::filesystem::path homeDirectoryForCurrentUser() override {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      return found->pw_dir;
    }
    return "/";
  }

  std::expected<void, UlvoZuvavPlatformError> createDirectory(const std::filesystem::path& url) override {
    std::filesystem::path partial;
    for (const auto& component : url) {
      partial /= component;
      if (component == "/" || component.empty()) continue;
      if (::mkdir(partial.c_str(), 0777) == 0) continue;
      const int error = errno;
      if (error != EEXIST) return std::unexpected(lastError("create the directory", partial, error));
      // Something exists: it must be a directory (a link to one counts, as
      // it would for any program walking the path).
      struct stat info {};
      if (::stat(partial.c_str(), &info) != 0) return std::unexpected(lastError("create the directory", partial));
      if (!S_ISDIR(info.st_mode)) return std::unexpected(lastError("create the directory", partial, EEXIST));
    }
    return {};
  }

  std::expected<std::vector<std::string>, UlvoZuvavPlatformError> contentsOfDirectory(
      const std::filesystem::path& url) override {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(url.c_str()), ::closedir);
    if (!directory) return std::unexpected(lastError("list the directory", url));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      errno = 0;
    }
    if (errno != 0) return std::unexpected(lastError("list the directory", url));
    return names;
  }

  std::expected<std::string, UlvoZuvavPlatformError> readRegularFile(const std::filesystem::path& url,
                                                                    std::size_t limit) override {
    // O_NOFOLLOW: a link is refused, never followed to /dev/zero or a huge
    // file. O_NONBLOCK: opening a FIFO does not wait for a writer.
    FileDescriptor fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(lastError("open the file", url));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(lastError("inspect the file", url));
    if (!S_ISREG(info.st_mode)) return std::unexpected(lastError("read the file", url, EINVAL));
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
      return std::unexpected(lastError("read the file", url, EFBIG));
    }
    // One byte more than the limit, so a file that grew after fstat is seen
    // as too large rather than silently cut. The buffer is not zero-filled
    // first: only what read(2) put there is kept.
    const auto size = static_cast<std::size_t>(info.st_size);
    std::string data;
    int readError = 0;
    data.resize_and_overwrite(limit + 1, [&](char* buffer, std::size_t capacity) {
      std::size_t filled = 0;
      while (filled < capacity) {
        const std::size_t requested = capacity - filled;
        const ssize_t got = ::read(fd.get(), buffer + filled, requested);
        if (got < 0) {
          if (errno == EINTR) continue;
          readError = errno;
          break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        // A regular file reads short only at its end: a short read that
        // brings exactly the size fstat reported saves the read that would
        // return 0. A file that grew fills the request and goes round again;
        // files whose size fstat does not know (those of /proc report 0)
        // read on to the end.
        if (static_cast<std::size_t>(got) < requested && filled == size && size > 0) break;
      }
      return filled;
    });
    if (readError != 0) return std::unexpected(lastError("read the file", url, readError));
    if (data.size() > limit) return std::unexpected(lastError("read the file", url, EFBIG));
    return data;
  }

  std::expected<void, UlvoZuvavPlatformError> writeAtomically(const std::filesystem::path& url,
                                                              std::string_view data, bool durable) override {
    // Hidden and not ending in ".json": no listing counts, drains or removes
    // a temporary file, even one a crash left behind. Built on the text of
    // the path: this runs on every key press, and taking the path apart
    // component by component costs more than some of the system calls.
    const std::string& target = url.native();
    const auto slash = target.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary;
    temporary.reserve(target.size() + 12);
    temporary.append(target, 0, nameStart).append(".").append(target, nameStart).append(".XXXXXX.tmp");
    FileDescriptor fd(::mkostemps(temporary.data(), 4, O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(lastError("create a temporary file for", url));
    auto fail = [&](const char* operation, int error) {
      ::unlink(temporary.c_str());
      return std::unexpected(lastError(operation, url, error));
    };
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t put = ::write(fd.get(), data.data() + written, data.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      written += static_cast<std::size_t>(put);
    }
    if (durable && ::fsync(fd.get()) != 0) return fail("flush", errno);
    if (::close(fd.release()) != 0) return fail("write", errno);
    if (::rename(temporary.c_str(), url.c_str()) != 0) return fail("move into place", errno);
    if (durable) {
      FileDescriptor directory(::open(url.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory.get() >= 0) ::fsync(directory.get());
    }
    return {};
  }

  std::expected<void, UlvoZuvavPlatformError> removeItem(const std::filesystem::path& url) override {
    // unlink removes a link itself, never its target; a directory is removed
    // only when empty; nothing recurses.
    if (::unlink(url.c_str()) == 0) return {};
    if (errno == EISDIR) {
      if (::rmdir(url.c_str()) == 0) return {};
    }
    return std::unexpected(lastError("remove", url));
  }
};

class SystemClock final : public UlvoZuvavClock {
 public:
  double secondsSince1970() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
};

class SystemIdentifierSource final : public UlvoZuvavIdentifierSource {
 public:
  UlvoZuvavUUID makeIdentifier() override { return UlvoZuvavUUID::random(); }
};

}  // namespace

UlvoZuvavFileManager& UlvoZuvavFileManager::defaultManager() {
  static PosixFileManager manager;
  return manager;
}

UlvoZuvavClock& UlvoZuvavClock::system() {
  static SystemClock clock;
  return clock;
}

UlvoZuvavIdentifierSource& UlvoZuvavIdentifierSource::system() {
  static SystemIdentifierSource source;
  return source;
}

UlvoZuvavUUID UlvoZuvavUUID::random() {
  // The kernel's generator directly: libuuid's adds getpid, getuid, getppid
  // and gettid calls to every identifier to stir a fallback it only needs
  // without getrandom, and the launcher makes one identifier per key press.
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A kernel without getrandom: libuuid finds another source.
      uuid_t raw;
      ::uuid_generate_random(raw);
      std::memcpy(bytes.data(), raw, bytes.size());
      return UlvoZuvavUUID(bytes);
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return UlvoZuvavUUID(bytes);
}
