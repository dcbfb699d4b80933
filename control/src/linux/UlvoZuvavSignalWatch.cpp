/*
 * Tells a caller whether a file of one given name was closed after writing in a private
 * notification directory, using inotify. make validates the name, checks that the directory
 * belongs to the effective user with mode 0700, and watches it for IN_CLOSE_WRITE; the object then
 * keeps only the non-blocking inotify descriptor and the name. Callers poll that descriptor and
 * call dispatch when it is readable. dispatch drains every pending event and reports whether any
 * of them concerned the name or the queue overflowed.
 */
#include "UlvoZuvavControl/UlvoZuvavSignalWatch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"

namespace {

UlvoZuvavPlatformError failure(const char* operation, const std::filesystem::path& path, int error = errno) {
  return UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), operation, path.string()};
}

// inotify reports bare entry names, so a name failing these tests could never match an event.
bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Without a directory, the error is ENOENT with an empty path.
std::expected<UlvoZuvavSignalWatch, UlvoZuvavPlatformError> UlvoZuvavSignalWatch::make(std::string_view name) {
  auto directory = ulvoZuvavNotificationDirectory();
  if (!directory) {
    return std::unexpected(failure("find a private notification directory", {}, ENOENT));
  }
  return make(name, *directory);
}

std::expected<UlvoZuvavSignalWatch, UlvoZuvavPlatformError> UlvoZuvavSignalWatch::make(
    std::string_view name, const std::filesystem::path& directory) {
  if (!isValidName(name)) return std::unexpected(failure("watch the notification name", directory, EINVAL));
  int directoryFd = -1;
  do {
    directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (directoryFd < 0 && errno == EINTR);
  if (directoryFd < 0) return std::unexpected(failure("open the notification directory", directory));
  // Anyone else who could write here could fake posts or hide them.
  struct stat status {};
  // The mask keeps only permission bits, so 0700 passes while 0750 or 0711 fail.
  if (::fstat(directoryFd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 0777) != 0700) {
    ::close(directoryFd);
    return std::unexpected(failure("check the notification directory", directory, EPERM));
  }
  // IN_NONBLOCK lets dispatch's read return EAGAIN once the queue is empty instead of blocking.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ::close(directoryFd);
    return std::unexpected(failure("create an inotify instance", directory, error));
  }
  // Through the descriptor's /proc link: the watch lands on the directory
  // that was checked even if its path was swapped since. A post is the close
  // of a descriptor opened for writing, nothing else.
  const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(directoryFd);
  const int watched = ::inotify_add_watch(fd, viaDescriptor.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR);
  // errno is saved before close can overwrite it.
  const int error = errno;
  ::close(directoryFd);
  if (watched < 0) {
    ::close(fd);
    return std::unexpected(failure("watch the notification directory", directory, error));
  }
  return UlvoZuvavSignalWatch(fd, std::string(name));
}

bool UlvoZuvavSignalWatch::dispatch() {
  // A moved-from watch has no descriptor and reports nothing.
  if (fd_ < 0) return false;
  bool isPosted = false;
  // The alignment lets the records be cast in place; reading repeats until nothing is pending.
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN: everything pending has been read.
    if (got <= 0) break;
    // Each record is a fixed header plus len bytes of padded name; a 16-byte header with len 16
    // puts the next record at offset 32.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflow means events were dropped and a matching post may be among them, so true makes
      // the caller drain anyway.
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        isPosted = true;
      } else if ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0 &&
                 std::string_view(event->name, ::strnlen(event->name, event->len)) == name_) {
        isPosted = true;
      }
    }
  }
  // Several matching events still give a single true, so the caller drains once.
  return isPosted;
}

// The source keeps -1, so its destructor closes nothing.
UlvoZuvavSignalWatch::UlvoZuvavSignalWatch(UlvoZuvavSignalWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

UlvoZuvavSignalWatch& UlvoZuvavSignalWatch::operator=(UlvoZuvavSignalWatch&& other) noexcept {
  if (this != &other) {
    // The old inotify descriptor is closed before this object takes the other one's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

UlvoZuvavSignalWatch::~UlvoZuvavSignalWatch() {
  if (fd_ >= 0) ::close(fd_);
}
