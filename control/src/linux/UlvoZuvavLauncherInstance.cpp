// The single-launcher record on an open-file-description lock.

#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"

namespace {

constexpr std::size_t kRecordLimit = 4096;
constexpr const char* kRecordName = ".launcher.instance";
// How often acquire() starts over when another launcher changes the record's
// place under it; each round ends in a definite answer unless yet another
// change comes in between, which only a hostile loop could keep up.
constexpr int kAttempts = 4;

UlvoZuvavPlatformError platformError(std::string operation, const std::filesystem::path& path, int error = errno) {
  return UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), std::move(operation), path.string()};
}

// Owns one descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

int openAtRetrying(int directoryFd, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(directoryFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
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

// 0, or the errno of the attempt (EAGAIN/EACCES: another holds it).
int lockWithoutWaiting(int fd) {
  auto lock = wholeFileWriteLock();
  int locked = -1;
  do {
    locked = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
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

// The entry kind in words, for a person.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  if (S_ISREG(mode)) return "a regular file";
  return "an entry of an unknown kind";
}

bool isSameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What an entry that could not be opened as the record is, without following
// it; false when it is gone.
bool statEntry(int rootFd, const char* name, struct stat& status) {
  return ::fstatat(rootFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<long> ownPid() { return static_cast<long>(::getpid()); }

enum class Swap { replaced, raced, failed };

// Puts a fresh, locked record where the odd entry `odd` stands, in one atomic
// exchange of names, so that at every moment the record's name holds either
// the odd entry or a locked record. Then removes the odd entry from its
// temporary name. When the entry swapped out turns out to be a regular file
// (another launcher replaced the odd entry first and holds that record), the
// exchange is undone and the caller starts over, to find that launcher.
Swap swapInFreshRecord(int rootFd, const std::filesystem::path& url, const struct stat& odd, const std::string& text,
                       Descriptor& record, UlvoZuvavPlatformError& error) {
  const std::string temporary = std::string(kRecordName) + ".replacing-" + std::to_string(::getpid());
  // A name of our pid is ours: one left by a crashed process of the same pid
  // is stale.
  (void)::unlinkat(rootFd, temporary.c_str(), 0);
  Descriptor fresh(openAtRetrying(rootFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  if (!fresh) {
    error = platformError("make a fresh launcher record beside", url);
    return Swap::failed;
  }
  if (int locked = lockWithoutWaiting(fresh.get()); locked != 0) {
    (void)::unlinkat(rootFd, temporary.c_str(), 0);
    error = platformError("lock a fresh launcher record beside", url, locked);
    return Swap::failed;
  }
  rewrite(fresh.get(), text);
  if (::renameat2(rootFd, temporary.c_str(), rootFd, kRecordName, RENAME_EXCHANGE) != 0) {
    const int exchangeError = errno;
    if (exchangeError == ENOENT) {
      // The odd entry went away meanwhile: the name is free, unless another
      // launcher has taken it.
      if (::renameat2(rootFd, temporary.c_str(), rootFd, kRecordName, RENAME_NOREPLACE) == 0) {
        record = std::move(fresh);
        return Swap::replaced;
      }
      (void)::unlinkat(rootFd, temporary.c_str(), 0);
      return Swap::raced;
    }
    (void)::unlinkat(rootFd, temporary.c_str(), 0);
    error = platformError("replace " + kindOf(odd.st_mode) + " that stands in place of the launcher record", url,
                          exchangeError);
    return Swap::failed;
  }
  struct stat swappedOut {};
  if (statEntry(rootFd, temporary.c_str(), swappedOut) && S_ISREG(swappedOut.st_mode) &&
      !isSameEntry(swappedOut, odd)) {
    // Another launcher's record: give its name back and start over.
    (void)::renameat2(rootFd, temporary.c_str(), rootFd, kRecordName, RENAME_EXCHANGE);
    (void)::unlinkat(rootFd, temporary.c_str(), 0);
    return Swap::raced;
  }
  // The odd entry (or whatever replaced it meanwhile, which is not a record
  // either): only its name is removed, never what a link points to.
  (void)::unlinkat(rootFd, temporary.c_str(), S_ISDIR(swappedOut.st_mode) ? AT_REMOVEDIR : 0);
  record = std::move(fresh);
  return Swap::replaced;
}

}  // namespace

std::filesystem::path UlvoZuvavLauncherInstance::recordURL(const std::filesystem::path& storeRoot) {
  return storeRoot / kRecordName;
}

std::string UlvoZuvavLauncherInstance::encodeRecord(const Record& record) {
  std::string text;
  if (record.pid) text += "pid " + std::to_string(*record.pid) + "\n";
  if (!record.backEnd.empty()) text += "back-end " + oneLine(record.backEnd) + "\n";
  if (!record.trigger.empty()) text += "trigger " + oneLine(record.trigger) + "\n";
  if (!record.problem.empty()) text += "problem " + oneLine(record.problem) + "\n";
  if (record.notificationDirectory) {
    const auto& directory = *record.notificationDirectory;
    // A path with a line break in it cannot be written whole; a mangled one
    // would name another place, so none is named.
    const bool isWritable = directory.is_absolute() && oneLine(directory.string()) == directory.string();
    text += "notification-directory " + (isWritable ? directory.string() : std::string("(none)")) + "\n";
  }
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
    } else if (key == "notification-directory") {
      if (value == "(none)") {
        record.notificationDirectory = std::filesystem::path();
      } else if (!value.empty() && value.front() == '/') {
        record.notificationDirectory = std::filesystem::path(value);
      }
    }
  }
  return record;
}

std::expected<UlvoZuvavLauncherInstance, UlvoZuvavLauncherInstance::Failure> UlvoZuvavLauncherInstance::acquire(
    const std::filesystem::path& storeRoot) {
  return acquire(storeRoot, UlvoZuvavNotificationCenter::darwinNotifyCenter().directory());
}

std::expected<UlvoZuvavLauncherInstance, UlvoZuvavLauncherInstance::Failure> UlvoZuvavLauncherInstance::acquire(
    const std::filesystem::path& storeRoot, std::optional<std::filesystem::path> notificationDirectory) {
  const auto url = recordURL(storeRoot);
  auto fail = [](UlvoZuvavPlatformError error) { return std::unexpected(Failure{std::nullopt, std::move(error)}); };
  Descriptor root(openAtRetrying(AT_FDCWD, storeRoot.c_str(), O_RDONLY | O_DIRECTORY));
  if (!root) return fail(platformError("open the store root for the launcher record", storeRoot));
  const std::string text = encodeRecord(Record{ownPid(), {}, {}, {}, notificationDirectory});

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Without blocking: a FIFO in the record's place would otherwise hold
    // the open until someone opens its other end.
    Descriptor fd(openAtRetrying(root.get(), kRecordName, O_RDWR | O_CREAT | O_NONBLOCK, 0600));
    struct stat status {};
    if (fd) {
      if (::fstat(fd.get(), &status) != 0) return fail(platformError("read the status of the launcher record", url));
      if (S_ISREG(status.st_mode)) {
        if (int locked = lockWithoutWaiting(fd.get()); locked != 0) {
          if (locked == EAGAIN || locked == EACCES) {
            return std::unexpected(Failure{HeldByAnother{decodeRecord(readAll(fd.get()))}, {}});
          }
          return fail(platformError("lock the launcher record", url, locked));
        }
        rewrite(fd.get(), text);
        return UlvoZuvavLauncherInstance(fd.release(), std::move(notificationDirectory));
      }
      fd = Descriptor();
    } else {
      const int openError = errno;
      // ELOOP: a link; EISDIR: a directory; ENXIO: a socket. Anything else
      // is a failure of the open itself.
      if (openError != ELOOP && openError != EISDIR && openError != ENXIO) {
        return fail(platformError("open the launcher record", url, openError));
      }
      if (!statEntry(root.get(), kRecordName, status)) {
        if (errno == ENOENT) continue;  // gone meanwhile: make it afresh
        return fail(platformError("read the status of the launcher record", url));
      }
      if (S_ISREG(status.st_mode)) continue;  // a record appeared meanwhile
    }

    if (S_ISDIR(status.st_mode)) {
      // rmdir removes only an empty directory and never a file, so no
      // record of another launcher can be lost to it.
      if (::unlinkat(root.get(), kRecordName, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno == ENOTDIR) continue;  // replaced meanwhile by something else
      return fail(platformError("remove the directory that stands in place of the launcher record (its entries are "
                                "not ours to delete; move it away)",
                                url));
    }
    Descriptor record;
    UlvoZuvavPlatformError error;
    switch (swapInFreshRecord(root.get(), url, status, text, record, error)) {
      case Swap::replaced:
        return UlvoZuvavLauncherInstance(record.release(), std::move(notificationDirectory));
      case Swap::raced:
        continue;
      case Swap::failed:
        return fail(std::move(error));
    }
  }
  return fail(platformError("take the launcher record, which kept changing while it was taken,", url, EAGAIN));
}

UlvoZuvavLauncherInstance::Inspection UlvoZuvavLauncherInstance::inspect(const std::filesystem::path& storeRoot) {
  const auto url = recordURL(storeRoot);
  Inspection inspection;
  auto cannotTell = [&](const std::string& what) {
    inspection.problem = "The launcher record " + url.string() + " " + what +
                         ", so whether a launcher runs cannot be told. Remove it; a launcher that starts replaces "
                         "it where it can (systemctl --user restart ulvo-zuvav-launcher.service).";
    return inspection;
  };
  Descriptor fd(openAtRetrying(AT_FDCWD, url.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd) {
    const int openError = errno;
    // No file: no launcher has ever run on this store (or the store root is
    // missing, which comes to the same).
    if (openError == ENOENT || openError == ENOTDIR) return inspection;
    struct stat status {};
    if (::lstat(url.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return cannotTell("is " + kindOf(status.st_mode) + ", not a regular file");
    }
    return cannotTell("cannot be opened (" + std::error_code(openError, std::generic_category()).message() + ")");
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return cannotTell("cannot be examined (" + std::error_code(errno, std::generic_category()).message() + ")");
  }
  if (!S_ISREG(status.st_mode)) return cannotTell("is " + kindOf(status.st_mode) + ", not a regular file");
  if (!isLockedByAnother(fd.get())) return inspection;
  inspection.running = decodeRecord(readAll(fd.get()));
  return inspection;
}

std::optional<UlvoZuvavLauncherInstance::Record> UlvoZuvavLauncherInstance::running(
    const std::filesystem::path& storeRoot) {
  return inspect(storeRoot).running;
}

void UlvoZuvavLauncherInstance::update(std::string_view backEnd, std::string_view trigger, std::string_view problem) {
  if (fd_ < 0) return;
  rewrite(fd_, encodeRecord(Record{ownPid(), std::string(backEnd), std::string(trigger), std::string(problem),
                                   notificationDirectory_}));
}

UlvoZuvavLauncherInstance::UlvoZuvavLauncherInstance(UlvoZuvavLauncherInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), notificationDirectory_(std::move(other.notificationDirectory_)) {}

UlvoZuvavLauncherInstance& UlvoZuvavLauncherInstance::operator=(UlvoZuvavLauncherInstance&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    notificationDirectory_ = std::move(other.notificationDirectory_);
  }
  return *this;
}

UlvoZuvavLauncherInstance::~UlvoZuvavLauncherInstance() {
  if (fd_ >= 0) ::close(fd_);
}
