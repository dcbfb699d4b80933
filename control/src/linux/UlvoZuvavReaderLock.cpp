/*
 * Gives one process at a time the right to read the launcher-to-app queue, through an exclusive
 * non-blocking flock on a ".launcher-to-app.reader" file under the store root. acquire opens or
 * creates that file, checks that it is a regular file, takes the lock and then writes its own pid
 * into it. The lock lasts as long as the returned object, or whatever object it is moved into,
 * keeps the descriptor open. holder only probes with a shared lock and reads back the pid for a
 * message; describe turns a Failure into that message.
 */
#include "UlvoZuvavControl/UlvoZuvavReaderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

namespace {

// errno is the default argument, so this must be called before anything else can change errno.
UlvoZuvavPlatformError lastError(const char* operation, const std::filesystem::path& path, int error = errno) {
  return UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), operation, path.string()};
}

// Retries only on EINTR; on failure the caller reads errno from the last attempt.
int flockRetrying(int fd, int operation) {
  int result = -1;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The holder writes its pid after it has the lock, so a reader racing with a
// fresh holder may find the file empty or still holding the previous pid.
std::optional<long> readPid(int fd) {
  char buffer[32];
  ssize_t got = -1;
  do {
    // pread at offset 0 leaves the file offset alone, so repeated reads and writes never depend on
    // an earlier position.
    got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  long pid = 0;
  // from_chars stops at the first non-digit, so "1234\n" gives 1234; an empty or non-numeric start
  // fails, and "-5" parses but is rejected by pid <= 0.
  const auto [end, error] = std::from_chars(buffer, buffer + got, pid);
  if (error != std::errc() || end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

void writePid(int fd) {
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Best effort: the pid only improves the refusal message of others.
  if (::ftruncate(fd, 0) != 0) return;
  ssize_t written = -1;
  do {
    written = ::pwrite(fd, text.data(), text.size(), 0);
  } while (written < 0 && errno == EINTR);
}

}  // namespace

std::filesystem::path UlvoZuvavReaderLock::lockFileURL(const std::filesystem::path& storeRoot) {
  return storeRoot / ".launcher-to-app.reader";
}

std::expected<UlvoZuvavReaderLock, UlvoZuvavReaderLock::Failure> UlvoZuvavReaderLock::acquire(const std::filesystem::path& storeRoot) {
  const auto url = lockFileURL(storeRoot);
  int fd = -1;
  do {
    // Without blocking: a FIFO in its place would hold the open until someone
    // opened its other end.
    fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Failure{std::nullopt, lastError("open the reader lock", url)});
  // Owning the descriptor at once means every early return below closes it through the destructor.
  UlvoZuvavReaderLock lock(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(Failure{std::nullopt, lastError("open the reader lock", url)});
  // EINVAL is supplied because fstat succeeded and errno says nothing about the wrong file type.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(Failure{std::nullopt, lastError("use the reader lock, which is not a regular file,", url, EINVAL)});
  }
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read straight after the failed flock; a holder that has not written its pid yet
    // gives an unknown pid.
    if (errno == EWOULDBLOCK) return std::unexpected(Failure{HeldByAnother{readPid(fd)}, {}});
    return std::unexpected(Failure{std::nullopt, lastError("lock the reader lock", url)});
  }
  // The pid is written only once the lock is held, and a failed write does not fail acquire.
  writePid(fd);
  return lock;
}

// Never creates the file, and answers nullopt when the file is missing, is not a regular file, is
// not locked, or the probe fails for another reason.
std::optional<UlvoZuvavReaderLock::HeldByAnother> UlvoZuvavReaderLock::holder(const std::filesystem::path& storeRoot) {
  const auto url = lockFileURL(storeRoot);
  int fd = -1;
  do {
    fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // No file: nobody has ever read here.
  if (fd < 0) return std::nullopt;
  UlvoZuvavReaderLock probe(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // A shared lock conflicts only with an exclusive one. When it succeeds, nobody holds the reader
  // lock, and closing probe releases it again.
  if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return std::nullopt;
  return HeldByAnother{readPid(fd)};
}

std::string UlvoZuvavReaderLock::describe(const Failure& failure) {
  if (const auto& held = failure.heldByAnother) {
    // For example, pid 4321 gives "pid 4321".
    const std::string who = held->pid ? "pid " + std::to_string(*held->pid) : "pid unknown";
    return "Another reader of launcher-to-app is active (" + who +
           "). Each queue has exactly one reader: stop that process first (a main application performs the "
           "stop handshake itself when it receives SIGTERM; a watch ends on SIGINT or SIGTERM), then try again.";
  }
  return failure.platformError.description();
}

// The source is left at -1 so that its destructor closes nothing.
UlvoZuvavReaderLock::UlvoZuvavReaderLock(UlvoZuvavReaderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UlvoZuvavReaderLock& UlvoZuvavReaderLock::operator=(UlvoZuvavReaderLock&& other) noexcept {
  if (this != &other) {
    // Closing drops any lock this object held before it adopts the other descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UlvoZuvavReaderLock::~UlvoZuvavReaderLock() {
  if (fd_ >= 0) ::close(fd_);
}
