// The single-launcher record on an open-file-description lock.

#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

namespace {

constexpr std::size_t kRecordLimit = 4096;

UlvoZuvavPlatformError lastError(const char* operation, const std::filesystem::path& path, int error = errno) {
  return UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), operation, path.string()};
}

int openRetrying(const std::filesystem::path& url, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(url.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct flock wholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however the file grows
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

// Whether some open file description holds a lock that conflicts with a
// write lock; asks without taking anything.
bool isLockedByAnother(int fd) {
  auto probe = wholeFileWriteLock();
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

std::string readAll(int fd) {
  std::string text(kRecordLimit, '\0');
  ssize_t got = -1;
  do {
    got = ::pread(fd, text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

void rewrite(int fd, const std::string& text) {
  // The new text first, then the cut: a reader racing with the rewrite sees
  // the new record with at worst a stale tail, never an empty file.
  ssize_t written = -1;
  do {
    written = ::pwrite(fd, text.data(), text.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size())) (void)::ftruncate(fd, static_cast<off_t>(text.size()));
}

// One line of the record: no line breaks inside a value.
std::string oneLine(std::string_view value) {
  std::string line(value);
  for (auto& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return line;
}

}  // namespace

std::filesystem::path UlvoZuvavLauncherInstance::recordURL(const std::filesystem::path& storeRoot) {
  return storeRoot / ".launcher.instance";
}

std::string UlvoZuvavLauncherInstance::encodeRecord(const Record& record) {
  std::string text;
  if (record.pid) text += "pid " + std::to_string(*record.pid) + "\n";
  if (!record.backEnd.empty()) text += "back-end " + oneLine(record.backEnd) + "\n";
  if (!record.trigger.empty()) text += "trigger " + oneLine(record.trigger) + "\n";
  if (!record.problem.empty()) text += "problem " + oneLine(record.problem) + "\n";
  return text;
}

UlvoZuvavLauncherInstance::Record UlvoZuvavLauncherInstance::decodeRecord(std::string_view text) {
  Record record;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A line without its break is a write in progress: ignored.
    if (end == std::string_view::npos) break;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto key = line.substr(0, space);
    const auto value = line.substr(space + 1);
    if (key == "pid") {
      long pid = 0;
      const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (error == std::errc() && last == value.data() + value.size() && pid > 0) record.pid = pid;
    } else if (key == "back-end") {
      record.backEnd = value;
    } else if (key == "trigger") {
      record.trigger = value;
    } else if (key == "problem") {
      record.problem = value;
    }
  }
  return record;
}

std::expected<UlvoZuvavLauncherInstance, UlvoZuvavLauncherInstance::Failure> UlvoZuvavLauncherInstance::acquire(
    const std::filesystem::path& storeRoot) {
  const auto url = recordURL(storeRoot);
  const int fd = openRetrying(url, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return std::unexpected(Failure{std::nullopt, lastError("open the launcher record", url)});
  UlvoZuvavLauncherInstance instance(fd);
  auto lock = wholeFileWriteLock();
  int locked = -1;
  do {
    locked = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      return std::unexpected(Failure{HeldByAnother{decodeRecord(readAll(fd))}, {}});
    }
    return std::unexpected(Failure{std::nullopt, lastError("lock the launcher record", url)});
  }
  rewrite(fd, encodeRecord(Record{static_cast<long>(::getpid()), {}, {}, {}}));
  return instance;
}

std::optional<UlvoZuvavLauncherInstance::Record> UlvoZuvavLauncherInstance::running(
    const std::filesystem::path& storeRoot) {
  const int fd = openRetrying(recordURL(storeRoot), O_RDONLY);
  // No file: no launcher has ever run on this store.
  if (fd < 0) return std::nullopt;
  UlvoZuvavLauncherInstance probe(fd);
  if (!isLockedByAnother(fd)) return std::nullopt;
  return decodeRecord(readAll(fd));
}

void UlvoZuvavLauncherInstance::update(std::string_view backEnd, std::string_view trigger, std::string_view problem) {
  if (fd_ < 0) return;
  rewrite(fd_, encodeRecord(Record{static_cast<long>(::getpid()), std::string(backEnd), std::string(trigger),
                                   std::string(problem)}));
}

UlvoZuvavLauncherInstance::UlvoZuvavLauncherInstance(UlvoZuvavLauncherInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UlvoZuvavLauncherInstance& UlvoZuvavLauncherInstance::operator=(UlvoZuvavLauncherInstance&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UlvoZuvavLauncherInstance::~UlvoZuvavLauncherInstance() {
  if (fd_ >= 0) ::close(fd_);
}
