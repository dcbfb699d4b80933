// The POSIX file manager, clock and identifier source.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"
#include "UlvoZuvavControl/UlvoZuvavEntitlements.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"
#include "UlvoZuvavControl/UlvoZuvavUUID.hpp"

namespace {

using Error = UlvoZuvavPlatformError;
using Path = std::filesystem::path;

Error lastError(const char* operation, const Path& path, int error = errno) {
  return Error{std::error_code(error, std::generic_category()), operation, path.string()};
}

Error unsafe(const char* operation, const Path& path, UlvoZuvavUnsafeDirectory problem) {
  return Error{make_error_code(problem), operation, path.string()};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One entry of a directory: the names the store hands over are never paths.
bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A group identifier becomes one path component; it must not be able to
// name another place.
bool isPathComponent(std::string_view name) { return isEntryName(name); }

// Counts the fork(2)s this process came out of as the child, so that what
// the file manager keeps (the effective user, checked directories) is asked
// again in a child, which may go on to run as another user.
std::atomic<unsigned long> forkGeneration{0};
std::atomic<long> knownEffectiveUser{-1};

void countFork() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      forkGeneration.fetch_add(1, std::memory_order_relaxed);
      knownEffectiveUser.store(-1, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)registered;
}

unsigned long currentForkGeneration() {
  countFork();
  return forkGeneration.load(std::memory_order_relaxed);
}

// The effective user, asked once per process (and again in a forked child):
// the launcher and the tool never change it, and every check of every
// operation compares with it. A program that changes its effective user
// without forking, after its first store operation, is still checked
// against the first one.
uid_t effectiveUser() {
  countFork();
  long user = knownEffectiveUser.load(std::memory_order_relaxed);
  if (user < 0) {
    user = static_cast<long>(::geteuid());
    knownEffectiveUser.store(user, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(user);
}

// The container must be ours alone: no group or other permission at all.
// Below it a directory must be ours and writable by us only; reading is
// harmless there, since the container already keeps everyone else out.
enum class Rule { container, inside };

std::optional<UlvoZuvavUnsafeDirectory> problemWith(const struct stat& info, Rule rule) {
  const mode_t forbidden = rule == Rule::container ? 077 : 022;
  if (!S_ISDIR(info.st_mode) || info.st_uid != effectiveUser() || (info.st_mode & forbidden) != 0) {
    return UlvoZuvavUnsafeDirectory::notPrivate;
  }
  return std::nullopt;
}

// Opens the directory `name` of `parent` without following a link and
// checks it. A link where the directory belongs, or a directory that is not
// ours alone, may be another user's plant or a dotfile manager's redirection:
// either way what lies behind it is not the store. `urlOf` names the
// directory in an error; it is only called for one.
template <class UrlOf>
std::expected<FileDescriptor, Error> openChecked(int parent, const char* name, const UrlOf& urlOf, Rule rule,
                                                 const char* operation) {
  FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    // With O_DIRECTORY the kernel reports a link as "not a directory"; say
    // what it really is.
    struct stat info {};
    if ((error == ENOTDIR || error == ELOOP) && ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      return std::unexpected(unsafe(operation, urlOf(), UlvoZuvavUnsafeDirectory::symbolicLink));
    }
    return std::unexpected(lastError(operation, urlOf(), error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(lastError(operation, urlOf()));
  if (auto problem = problemWith(info, rule)) return std::unexpected(unsafe(operation, urlOf(), *problem));
  return fd;
}

// The container as one clean path: a trailing slash or a final "." would
// make the kernel follow a link in the last component despite O_NOFOLLOW.
Path cleanContainer(const Path& container) {
  const std::string& text = container.native();
  const bool clean = !text.empty() && text.back() != '/' && container.filename() != "." && container.filename() != "..";
  if (clean) return container;
  Path normal = container.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Each step of `relative` below the container, or EINVAL for one that could
// climb out of it.
std::expected<std::vector<std::string>, Error> stepsOf(const Path& container, const Path& relative,
                                                      const char* operation) {
  std::vector<std::string> steps;
  if (relative.has_root_path()) return std::unexpected(lastError(operation, container / relative, EINVAL));
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::unexpected(lastError(operation, container / relative, EINVAL));
    steps.push_back(component.string());
  }
  return steps;
}

// A directory this process has just made: mkdir's mode went through the
// umask, which may be anything from 000 to 0777, so the mode is set to
// exactly 0700, on the opened directory.
std::expected<void, Error> makePrivate(int parent, const char* name, const Path& url) {
  static constexpr const char* kStep = "create the directory";
  FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(lastError(kStep, url));
    if (info.st_uid != effectiveUser()) return std::unexpected(unsafe(kStep, url, UlvoZuvavUnsafeDirectory::notPrivate));
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(lastError(kStep, url));
    return {};
  }
  // A umask that took the owner's own read permission leaves a directory we
  // may not open for reading until its mode is set: set it by name, still
  // without following a link. The check that follows holds either way.
  if (errno != EACCES) return std::unexpected(lastError(kStep, url));
  if (::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(lastError(kStep, url));
  return {};
}

// Makes the directory `name` of `parent` when it is missing (0700), then
// opens and checks it. Something other than a directory in the way is
// EEXIST, as for mkdir -p.
std::expected<FileDescriptor, Error> makeChecked(int parent, const char* name, const Path& url, Rule rule) {
  static constexpr const char* kStep = "create the directory";
  if (::mkdirat(parent, name, 0700) == 0) {
    if (auto made = makePrivate(parent, name, url); !made) return std::unexpected(made.error());
  } else if (errno != EEXIST) {
    return std::unexpected(lastError(kStep, url));
  }
  auto fd = openChecked(parent, name, [&] { return url; }, rule, kStep);
  if (!fd && fd.error().code == std::errc::not_a_directory) return std::unexpected(lastError(kStep, url, EEXIST));
  return fd;
}

// The directory the container lies in, made when missing (each new one 0700,
// as the container's own parents under the home are nobody else's business),
// opened as any program would open it: a link on the way, such as
// /home -> /var/home, is followed. Only search permission is needed.
std::expected<FileDescriptor, Error> openParentMaking(const Path& container) {
  static constexpr const char* kStep = "create the directory";
  const Path parent = container.parent_path();
  FileDescriptor at(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() >= 0) return at;
  if (errno != ENOENT) {
    return std::unexpected(lastError(kStep, parent, errno == ENOTDIR ? EEXIST : errno));
  }
  // Some parents are missing: walk down from the top, making what is not there.
  Path partial = parent.root_path();
  at = FileDescriptor(::open(partial.empty() ? "." : partial.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(lastError(kStep, partial));
  for (const auto& component : parent.relative_path()) {
    if (component.empty()) continue;
    partial /= component;
    const char* name = component.c_str();
    FileDescriptor next(::openat(at.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && component != "." && component != "..") {
      if (::mkdirat(at.get(), name, 0700) != 0 && errno != EEXIST) return std::unexpected(lastError(kStep, partial));
      if (auto made = makePrivate(at.get(), name, partial); !made) return std::unexpected(made.error());
      next = FileDescriptor(::openat(at.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) return std::unexpected(lastError(kStep, partial, errno == ENOTDIR ? EEXIST : errno));
    at = std::move(next);
  }
  return at;
}

// A checked directory's descriptor, shared between the file manager's cache
// and the directories it hands out: one that is dropped from the cache stays
// open for as long as an operation still works in it.
using SharedDescriptor = std::shared_ptr<const FileDescriptor>;

class PosixDirectory final : public UlvoZuvavDirectory {
 public:
  PosixDirectory(SharedDescriptor fd, Path url) : shared_(std::move(fd)), url_(std::move(url)) {}
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  const Path& url() const override { return url_; }

  std::expected<std::vector<std::string>, Error> contents() override {
    // A listing of its own: the shared descriptor's read position belongs to
    // no one, and "." below it is the checked directory whatever its path
    // now names.
    FileDescriptor listing(::openat(directory(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return std::unexpected(lastError("list the directory", url_));
    std::vector<std::string> names;
    // Small enough that the stack it touches stays small; a queue at its
    // capacity takes a handful of calls.
    alignas(8) char buffer[4096];
    for (;;) {
      const ssize_t got = ::getdents64(listing.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(lastError("list the directory", url_));
      }
      if (got == 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        offset += entry->d_reclen;
      }
    }
    return names;
  }

  std::expected<std::string, Error> readRegularFile(std::string_view name, std::size_t limit) override {
    if (!isEntryName(name)) return std::unexpected(lastError("open the file", entryURL(name), EINVAL));
    const std::string entry(name);
    // O_NOFOLLOW: a link is refused, never followed to /dev/zero or a huge
    // file. O_NONBLOCK: opening a FIFO does not wait for a writer.
    FileDescriptor fd(::openat(directory(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(lastError("open the file", entryURL(name)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(lastError("inspect the file", entryURL(name)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(lastError("read the file", entryURL(name), EINVAL));
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
      return std::unexpected(lastError("read the file", entryURL(name), EFBIG));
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
    if (readError != 0) return std::unexpected(lastError("read the file", entryURL(name), readError));
    if (data.size() > limit) return std::unexpected(lastError("read the file", entryURL(name), EFBIG));
    return data;
  }

  std::expected<void, Error> writeAtomically(std::string_view name, std::string_view data, bool durable) override {
    if (!isEntryName(name)) return std::unexpected(lastError("create a temporary file for", entryURL(name), EINVAL));
    const std::string target(name);
    // Hidden and not ending in ".json": no listing counts, drains or removes
    // a temporary file, even one a crash left behind.
    std::string temporary;
    FileDescriptor fd;
    // The target's own name first: enqueue's names are unique already, and a
    // clash (a crash's leftover, two writers of one document) takes a random
    // suffix.
    for (int attempt = 0; attempt < 64 && fd.get() < 0; ++attempt) {
      temporary = "." + target + (attempt == 0 ? std::string() : "." + randomSuffix()) + ".tmp";
      fd = FileDescriptor(
          ::openat(directory(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) return std::unexpected(lastError("create a temporary file for", entryURL(name)));
    auto fail = [&](const char* operation, int error) {
      ::unlinkat(directory(), temporary.c_str(), 0);
      return std::unexpected(lastError(operation, entryURL(name), error));
    };
    // The creation mode passes through the umask: under a hostile one (0277,
    // 0777) the file would be unreadable to its own reader, so set it whole.
    if (::fchmod(fd.get(), 0600) != 0) return fail("set the permissions of", errno);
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
    if (::renameat(directory(), temporary.c_str(), directory(), target.c_str()) != 0) {
      return fail("move into place", errno);
    }
    if (durable) ::fsync(directory());
    return {};
  }

  std::expected<void, Error> removeItem(std::string_view name) override {
    if (!isEntryName(name)) return std::unexpected(lastError("remove", entryURL(name), EINVAL));
    const std::string entry(name);
    // unlink removes a link itself, never its target; a directory is removed
    // only when empty; nothing recurses.
    if (::unlinkat(directory(), entry.c_str(), 0) == 0) return {};
    if (errno == EISDIR) {
      if (::unlinkat(directory(), entry.c_str(), AT_REMOVEDIR) == 0) return {};
    }
    return std::unexpected(lastError("remove", entryURL(name)));
  }

 private:
  // Only for error texts: the entry is always reached through the descriptor.
  Path entryURL(std::string_view name) const {
    std::string url = url_.native();
    if (!url.empty() && url.back() != '/') url += '/';
    url += name;
    return Path(std::move(url));
  }

  // Six characters from the kernel's generator; a clash is retried by the
  // caller with O_EXCL, so the fallback need only vary.
  static std::string randomSuffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::getpid());
    }
    std::string suffix(6, 'x');
    for (auto& c : suffix) {
      c = kAlphabet[bits % (sizeof kAlphabet - 1)];
      bits /= sizeof kAlphabet - 1;
    }
    return suffix;
  }

  int directory() const { return shared_->get(); }

  SharedDescriptor shared_;
  Path url_;
};

class PosixFileManager final : public UlvoZuvavFileManager {
 public:
  PosixFileManager() { live().store(this); }
  ~PosixFileManager() override { live().store(nullptr); }

  static void lockForFork() {
    if (auto* manager = live().load()) manager->cache_.mutex.lock();
  }
  static void unlockAfterFork() {
    if (auto* manager = live().load()) manager->cache_.mutex.unlock();
  }

  std::optional<Path> containerURL(std::string_view appGroupIdentifier) override {
    if (!isPathComponent(appGroupIdentifier)) return std::nullopt;
    if (!UlvoZuvavEntitlements::embedded().grants(appGroupIdentifier)) return std::nullopt;
    auto container = UlvoZuvavControlStore::groupContainerURL(appGroupIdentifier, *this);
    if (!createDirectory(container, {})) return std::nullopt;
    return container;
  }

  Path homeDirectoryForCurrentUser() override {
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

  std::expected<void, Error> createDirectory(const Path& container, const Path& relative) override {
    const Path top = cleanContainer(container);
    auto steps = stepsOf(top, relative, "create the directory");
    if (!steps) return std::unexpected(steps.error());
    auto parent = openParentMaking(top);
    if (!parent) return std::unexpected(parent.error());
    const std::string last = top.filename().string();
    auto fd = makeChecked(parent->get(), last.empty() ? "." : last.c_str(), top, Rule::container);
    if (!fd) return std::unexpected(fd.error());
    Path url = top;
    for (const auto& step : *steps) {
      url /= step;
      auto next = makeChecked(fd->get(), step.c_str(), url, Rule::inside);
      if (!next) return std::unexpected(next.error());
      fd = std::move(next);
    }
    return {};
  }

  std::expected<std::unique_ptr<UlvoZuvavDirectory>, Error> openDirectory(const Path& container,
                                                                         const Path& relative) override {
    static constexpr const char* kStep = "open the directory";
    const Path top = cleanContainer(container);
    auto steps = stepsOf(top, relative, kStep);
    if (!steps) return std::unexpected(steps.error());
    std::lock_guard lock(cache_.mutex);
    cache_.dropIfForked();
    if (cache_.container.native() != top.native()) cache_.reset(top);
    // Every level is checked again, by name, on every operation: that the
    // name still leads to the very directory held open (so neither a link
    // nor another directory took its place, and it was not moved away) and
    // that it is still ours alone. One fstatat per level instead of an
    // open, an fstat and a close; a level that fails is opened afresh,
    // which either finds the directory now there fit for use or says what
    // is wrong with it, as when nothing was cached.
    std::string key;
    SharedDescriptor current;
    for (std::size_t i = 0; i <= steps->size(); ++i) {
      if (i > 0) {
        key += '/';
        key += (*steps)[i - 1];
      }
      const char* name = i == 0 ? top.c_str() : (*steps)[i - 1].c_str();
      const int at = i == 0 ? AT_FDCWD : current->get();
      const Rule rule = i == 0 ? Rule::container : Rule::inside;
      const Level* level = cache_.find(key);
      if (level != nullptr && !stillThere(*level, at, name, rule)) {
        cache_.dropFrom(key);
        level = nullptr;
      }
      if (level == nullptr) {
        // Only the container's own last component is held to O_NOFOLLOW:
        // the path up to it is the home's business.
        auto fd = openChecked(at, name, [&] { return i == 0 ? top : pathTo(top, *steps, i - 1); }, rule, kStep);
        if (!fd) return std::unexpected(fd.error());
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0) return std::unexpected(lastError(kStep, top / relative));
        level = &cache_.add(key, Level{std::make_shared<const FileDescriptor>(std::move(*fd)), info.st_dev, info.st_ino});
      }
      current = level->fd;
      // A process held to a handful of descriptors keeps none between
      // operations, and no more than two at a time within one, as if there
      // were no cache: its descriptors belong to its display connection and
      // its loop first.
      if (!hasDescriptorsToSpare()) cache_.levels.clear();
    }
    return std::make_unique<PosixDirectory>(std::move(current), container / relative);
  }

 private:
  // One checked directory kept open, and who it is.
  struct Level {
    SharedDescriptor fd;
    dev_t device = 0;
    ino_t inode = 0;
  };

  // Whether the open-file limit leaves room for the few descriptors the
  // cache holds; asked once, as the launcher sets no limit of its own.
  static bool hasDescriptorsToSpare() {
    static const bool spare = [] {
      rlimit limit{};
      return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 256;
    }();
    return spare;
  }

  // Whether `name` in `at` is still the directory `level` holds, and still
  // passes the check. The descriptor keeps its inode alive, so its number
  // cannot have been given to another directory meanwhile.
  static bool stillThere(const Level& level, int at, const char* name, Rule rule) {
    struct stat info {};
    if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return info.st_dev == level.device && info.st_ino == level.inode && !problemWith(info, rule);
  }

  // The checked directories of the last container used, by their path
  // relative to it ("" is the container itself, "/UlvoZuvavControl" the
  // root...): a handful of descriptors, held while they stay valid. Another
  // container replaces them all, so a program that works in many (the tests)
  // holds no more than one's worth.
  struct Cache {
    std::mutex mutex;
    Path container;
    std::vector<std::pair<std::string, Level>> levels;
    unsigned long forkGeneration = 0;

    void reset(const Path& top) {
      levels.clear();
      container = top;
    }
    // A child made by fork(2) shares the descriptors but may run as
    // another user: it starts again from nothing.
    void dropIfForked() {
      const unsigned long generation = currentForkGeneration();
      if (generation == forkGeneration) return;
      forkGeneration = generation;
      reset({});
    }
    const Level* find(const std::string& key) const {
      for (const auto& [path, level] : levels) {
        if (path == key) return &level;
      }
      return nullptr;
    }
    // A level gone stale takes everything below it along.
    void dropFrom(const std::string& key) {
      std::erase_if(levels, [&](const auto& entry) {
        return entry.first == key || (entry.first.size() > key.size() && entry.first.starts_with(key) &&
                                      entry.first[key.size()] == '/');
      });
    }
    const Level& add(const std::string& key, Level level) {
      // Bounded, whatever a caller opens: the store uses four.
      if (levels.size() >= 8) levels.erase(levels.begin());
      levels.emplace_back(key, std::move(level));
      return levels.back().second;
    }
  };

  static Path pathTo(const Path& top, const std::vector<std::string>& steps, std::size_t last) {
    Path url = top;
    for (std::size_t i = 0; i <= last; ++i) url /= steps[i];
    return url;
  }

  // The process's one file manager, for the fork handlers.
  static std::atomic<PosixFileManager*>& live() {
    static std::atomic<PosixFileManager*> manager{nullptr};
    return manager;
  }

  Cache cache_;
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

namespace {

// fork(2) while another thread is inside an operation would leave the
// child a cache locked for good: fork waits for the operation to end.
[[maybe_unused]] const bool forkWaitsForTheCache = [] {
  ::pthread_atfork([] { PosixFileManager::lockForFork(); }, [] { PosixFileManager::unlockAfterFork(); },
                   [] { PosixFileManager::unlockAfterFork(); });
  return true;
}();

}  // namespace

UlvoZuvavClock& UlvoZuvavClock::system() {
  static SystemClock clock;
  return clock;
}

UlvoZuvavIdentifierSource& UlvoZuvavIdentifierSource::system() {
  static SystemIdentifierSource source;
  return source;
}

namespace {

// The last resort when neither getrandom nor /dev/urandom answers (a
// seccomp filter, a chroot without /dev): unique rather than unpredictable,
// from the time, the process and a counter, so a press still gets an
// identifier of its own instead of failing.
void fillWithoutEntropySource(std::uint8_t* out, std::size_t size) {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = (static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec)) ^
                        (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15u);
  for (std::size_t i = 0; i < size; i += 8) {
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<std::size_t>(8, size - i));
  }
}

bool readFully(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, out + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool fillFromDevice(std::uint8_t* out, std::size_t size) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool filled = readFully(fd, out, size);
  ::close(fd);
  return filled;
}

}  // namespace

UlvoZuvavUUID UlvoZuvavUUID::random() {
  // The kernel's generator directly, with no library in between: the
  // launcher makes one identifier per key press and idles in every session,
  // so a library mapped for this alone would be memory of its own.
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    // A kernel without getrandom, or a filter refusing it.
    if (!fillFromDevice(bytes.data(), bytes.size())) fillWithoutEntropySource(bytes.data(), bytes.size());
    break;
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return UlvoZuvavUUID(bytes);
}
