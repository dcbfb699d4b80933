#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

namespace {

constexpr std::string_view kDirectoryName = "ulvo-zuvav-notify";

// Every name becomes a file name in the directory; anything that would be
// resolved as a path (or cut short by the kernel) is refused.
bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens `directory` for use as the notification directory, creating it when
// missing and `creates` allows it, or returns -1 and says why in `reason`
// (when given). The checks are made on the descriptor that is kept, not on
// the path, so a directory swapped after the check is never the one used. As
// tmux and Qt do for their runtime directories: anyone else who can enter or
// write it could read our names, plant entries or watch our posts.
//
// With `parentIsPrivate` the directory it lies in must itself be a 0700
// directory of this user, as a runtime directory is by rule: in one that
// others may write, their churn would wake the center's parent watch at will.
// The directory is then made and opened through the checked parent's
// descriptor, so the parent cannot be swapped in between.
int openPrivateDirectory(const std::filesystem::path& directory, std::string* reason = nullptr,
                         bool parentIsPrivate = false, bool creates = true) {
  auto fail = [&](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return -1;
  };
  if (directory.empty() || !directory.has_filename()) return fail("no such place");
  const std::filesystem::path parent = directory.parent_path();
  int parentFd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return fail("cannot open the directory it lies in: " + std::string(std::strerror(errno)));
  if (parentIsPrivate) {
    struct stat parentStatus {};
    if (fstat(parentFd, &parentStatus) != 0) {
      const int error = errno;
      close(parentFd);
      return fail(std::string("cannot read the status of the directory it lies in: ") + std::strerror(error));
    }
    if (parentStatus.st_uid != geteuid() || (parentStatus.st_mode & 0777) != 0700) {
      close(parentFd);
      return fail("the runtime directory " + parent.string() + " is not a directory of yours with mode 0700 (it has mode " +
                  modeText(parentStatus.st_mode) + " and belongs to uid " + std::to_string(parentStatus.st_uid) +
                  "), so others could wake the launcher through it");
    }
  }
  const std::string name = directory.filename().string();
  if (creates && mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    close(parentFd);
    return fail(std::string("cannot create it: ") + std::strerror(error));
  }
  int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  close(parentFd);
  if (fd < 0) {
    if (openError == ELOOP) return fail("it is a symbolic link, which is never followed");
    return fail(std::string("cannot open it: ") + std::strerror(openError));
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return fail(std::string("cannot read its status: ") + std::strerror(error));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 0777) != 0700) {
    close(fd);
    return fail("it is not a directory of yours that only you may use (mode 0700)");
  }
  return fd;
}

std::optional<std::filesystem::path> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

struct Candidate {
  std::filesystem::path directory;
  // ~/.cache may not exist yet on a fresh account; the runtime directories are
  // the session manager's to create, and the temporary directory always exists.
  bool createsParent = false;
  // A runtime directory is a 0700 directory of the user's, or not one at all.
  bool parentIsPrivate = false;
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> result;
  std::string uid = std::to_string(geteuid());
  // A relative XDG_RUNTIME_DIR is invalid and must be ignored.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    result.push_back({std::filesystem::path(runtime) / kDirectoryName, false, true});
  }
  result.push_back({std::filesystem::path("/run/user") / uid / kDirectoryName, false, true});
  if (auto home = homeDirectory()) result.push_back({*home / ".cache" / kDirectoryName, true});
  std::filesystem::path temporary = "/tmp";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') temporary = tmpdir;
  result.push_back({temporary / (std::string(kDirectoryName) + "-" + uid)});
  return result;
}

struct Registration {
  std::uint64_t id;
  void* observer;
  UlvoZuvavNotificationCenter::Callback callback;
  std::string name;
  // Not woken when events were dropped (addObserverOfSeenPosts).
  bool onlySeenPosts = false;
};

// Opens a candidate as the notification directory, making its parent first
// where the candidate allows it; -1 and why when it does not qualify.
int openCandidate(const Candidate& candidate, std::string* reason = nullptr) {
  if (candidate.createsParent) mkdir(candidate.directory.parent_path().c_str(), 0700);
  return openPrivateDirectory(candidate.directory, reason, candidate.parentIsPrivate);
}

// The state a center shares with the tasks and the watch it hands to the main
// actor: those may still run after the center itself is gone, so they hold
// this, not the center.
class InotifyCore : public std::enable_shared_from_this<InotifyCore> {
 public:
  using DirectoryEvent = UlvoZuvavNotificationCenter::DirectoryEvent;

  // `mainActor` null: the shared main actor, asked for only when first needed.
  // `candidate` is where `directoryFd` was opened, and where the directory is
  // made again should it vanish.
  InotifyCore(int directoryFd, Candidate candidate, UlvoZuvavMainActor* mainActor, UlvoZuvavNotificationCenter* center)
      : directoryFd_(directoryFd),
        candidate_(std::move(candidate)),
        hasDirectory_(directoryFd >= 0),
        mainActor_(mainActor),
        center_(center) {}

  ~InotifyCore() {
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (directoryFd_ >= 0) close(directoryFd_);
  }

  void post(std::string_view name) {
    if (!isValidName(name)) return;
    // The directory descriptor is replaced when the directory vanishes and is
    // made again.
    std::lock_guard lock(mutex_);
    if (directoryFd_ < 0) return;
    std::string fileName(name);
    int fd = openForPost(fileName);
    // ENXIO: a FIFO with no reader, or a socket; ELOOP: a symlink; EACCES: a
    // file we may not write. The directory is ours alone, so such an entry is
    // stale or was planted; replace it rather than let it silence the name.
    if (fd < 0 && (errno == ENXIO || errno == ELOOP || errno == EACCES)) {
      if (unlinkat(directoryFd_, fileName.c_str(), 0) == 0) fd = openForPost(fileName);
    }
    // The close of a descriptor opened for writing is the notification.
    if (fd >= 0) close(fd);
  }

  void addObserver(void* observer, UlvoZuvavNotificationCenter::Callback callback, std::string_view name,
                   bool onlySeenPosts = false) {
    if (!isValidName(name) || callback == nullptr) return;
    std::lock_guard lock(mutex_);
    if (isShutDown_) return;
    for (auto& registration : registrations_) {
      if (registration.observer == observer && registration.name == name) {
        registration.callback = callback;
        registration.onlySeenPosts = onlySeenPosts;
        return;
      }
    }
    registrations_.push_back({nextRegistrationId_++, observer, callback, std::string(name), onlySeenPosts});
    startWatching();
  }

  void removeObserver(void* observer, std::string_view name) {
    // Waits for a dispatch in progress on another thread: once this returns,
    // the observer may be destroyed.
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const Registration& registration) {
      return registration.observer == observer && registration.name == name;
    });
  }

  void setDirectoryEventHandler(UlvoZuvavNotificationCenter::DirectoryEventHandler handler) {
    std::lock_guard lock(mutex_);
    directoryEventHandler_ = std::move(handler);
  }

  std::filesystem::path directory() {
    std::lock_guard lock(mutex_);
    return hasDirectory_ ? candidate_.directory : std::filesystem::path();
  }

  void shutDown() {
    std::lock_guard lock(mutex_);
    registrations_.clear();
    directoryEventHandler_ = nullptr;
    isShutDown_ = true;
    if (!isWatched_) return;
    if (mainActor().isMainThread()) {
      unwatch();
    } else {
      mainActor().post([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        self->unwatch();
      });
    }
  }

 private:
  int openForPost(const std::string& fileName) const {
    int fd = -1;
    do {
      fd = openat(directoryFd_, fileName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  UlvoZuvavMainActor& mainActor() {
    if (mainActor_ == nullptr) mainActor_ = &UlvoZuvavMainActor::shared();
    return *mainActor_;
  }

  // Only close-after-write: watching opens as well would double every post.
  // The directory moving away is watched too, so the center can make it
  // again where posters look for it. Through the descriptor's /proc link, the
  // watch lands on the very directory that was validated even if its path
  // was swapped since. -1 and why on failure.
  int addDirectoryWatch(std::string& reason) const {
    std::string viaDescriptor = "/proc/self/fd/" + std::to_string(directoryFd_);
    int wd = inotify_add_watch(inotifyFd_, viaDescriptor.c_str(),
                               IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) reason = std::string("cannot watch it: ") + std::strerror(errno);
    return wd;
  }

  // A directory removed while the center holds it open gets no event of its
  // own until the last descriptor closes: the kernel reports the removal to
  // its parent only. So the parent is watched for entries leaving it, which
  // wakes the loop only when something is removed or moved out of it (never
  // for what is made or written there). Best effort: without it, a removal
  // goes unnoticed but a move away is still seen.
  //
  // Not in a parent that others may write (the temporary directory): every
  // file they remove there would wake us. Nobody but us and root can remove
  // our directory from a sticky one anyway.
  void addParentWatch() {
    const auto parent = candidate_.directory.parent_path();
    struct stat status {};
    if (stat(parent.c_str(), &status) != 0) return;
    if ((status.st_uid != geteuid() && status.st_uid != 0) || (status.st_mode & 022) != 0) return;
    parentWatchDescriptor_ = inotify_add_watch(inotifyFd_, parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }

  // Lazily, so a process that only posts never has an inotify instance.
  // Called with the mutex held.
  void startWatching() {
    if (directoryFd_ < 0 || isWatchRequested_) return;
    if (inotifyFd_ < 0) {
      inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotifyFd_ < 0) {
        // Tried again on the next addObserver.
        reportWatchFailure(std::string("cannot create an inotify instance: ") + std::strerror(errno));
        return;
      }
      std::string reason;
      watchDescriptor_ = addDirectoryWatch(reason);
      if (watchDescriptor_ < 0) {
        close(inotifyFd_);
        inotifyFd_ = -1;
        reportWatchFailure(reason);
        return;
      }
      addParentWatch();
    }
    isWatchRequested_ = true;
    hasReportedWatchFailure_ = false;
    if (mainActor().isMainThread()) {
      watch();
    } else {
      // The actor's descriptors are the main thread's alone. Events queue in
      // the kernel until the watch is in place, so none is lost meanwhile.
      mainActor().post([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (!self->isShutDown_) self->watch();
      });
    }
  }

  // With the mutex held; one report until observing works again.
  void reportWatchFailure(std::string reason) {
    if (hasReportedWatchFailure_) return;
    hasReportedWatchFailure_ = true;
    report({DirectoryEvent::Kind::watchFailed, candidate_.directory, std::move(reason)});
  }

  // With the mutex held. On the main thread at once, else from a task there.
  void report(DirectoryEvent event) {
    if (mainActor().isMainThread()) {
      if (directoryEventHandler_) directoryEventHandler_(event);
      return;
    }
    mainActor().post([self = shared_from_this(), event = std::move(event)] {
      std::lock_guard lock(self->mutex_);
      if (self->directoryEventHandler_ && !self->isShutDown_) self->directoryEventHandler_(event);
    });
  }

  void watch() {
    mainActor().watchReadable(inotifyFd_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readEvents();
    });
    isWatched_ = true;
  }

  void unwatch() {
    if (!isWatched_) return;
    mainActor().unwatch(inotifyFd_);
    isWatched_ = false;
  }

  void readEvents() {
    std::lock_guard lock(mutex_);
    alignas(inotify_event) char buffer[16 * 1024];
    ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were dropped, whose we cannot know: a post of every name.
        dispatch(std::nullopt);
        continue;
      }
      if (event->wd == parentWatchDescriptor_ && parentWatchDescriptor_ >= 0) {
        if ((event->mask & IN_IGNORED) != 0) {
          parentWatchDescriptor_ = -1;
        } else if (event->len > 0 &&
                   std::string_view(event->name, strnlen(event->name, event->len)) ==
                       candidate_.directory.filename().string()) {
          restoreDirectory();
        }
        continue;
      }
      // Events of a watch already let go (the directory that vanished) are
      // of no interest any more.
      if (event->wd != watchDescriptor_) continue;
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        restoreDirectory();
      } else if ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0) {
        dispatch(std::string_view(event->name, strnlen(event->name, event->len)));
      }
    }
  }

  // The directory was removed or moved away (its watch then ends, or would go
  // on watching a directory no poster reaches any more). Make it again where
  // it was, by the same rules, and watch that one for every name. With the
  // mutex held, on the main thread.
  void restoreDirectory() {
    // Both the directory and its parent may tell of one removal; the second
    // finds the path naming the directory already watched.
    struct stat held {};
    struct stat named {};
    if (fstat(directoryFd_, &held) == 0 && lstat(candidate_.directory.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && watchDescriptor_ >= 0) {
      return;
    }
    const int oldWatch = std::exchange(watchDescriptor_, -1);
    // A moved directory keeps its watch; let it go (its IN_IGNORED is then
    // skipped as another watch's). A removed one has lost it already.
    inotify_rm_watch(inotifyFd_, oldWatch);
    std::string reason;
    int fd = openCandidate(candidate_, &reason);
    if (fd < 0) {
      // Deaf from now on: no watch is left, and our posts go into the old
      // directory, which no one watches.
      reportLoss("cannot make it again: " + reason);
      return;
    }
    close(std::exchange(directoryFd_, fd));
    watchDescriptor_ = addDirectoryWatch(reason);
    if (watchDescriptor_ < 0) {
      reportLoss(reason);
      return;
    }
    hasReportedLoss_ = false;
    report({DirectoryEvent::Kind::restored, candidate_.directory, {}});
  }

  // Tried again whenever the parent loses an entry, said once until it works.
  void reportLoss(std::string reason) {
    if (hasReportedLoss_) return;
    hasReportedLoss_ = true;
    report({DirectoryEvent::Kind::lost, candidate_.directory, std::move(reason)});
  }

  // With the mutex held, which a removeObserver on another thread waits for.
  // Callbacks may add and remove registrations on this thread (the mutex is
  // recursive): they run from a copy, and each is checked again just before
  // its call so a removed one is never reached.
  void dispatch(std::optional<std::string_view> name) {
    std::vector<Registration> due;
    for (const auto& registration : registrations_) {
      if (name ? registration.name == *name : !registration.onlySeenPosts) due.push_back(registration);
    }
    for (const auto& registration : due) {
      bool stillRegistered = std::ranges::any_of(
          registrations_, [&](const Registration& current) { return current.id == registration.id; });
      if (stillRegistered) registration.callback(center_, registration.observer, registration.name);
    }
  }

  int directoryFd_;
  const Candidate candidate_;
  // Whether the center was set up on a directory at all; it keeps that
  // directory's name when it loses it later, since that is where it tries to
  // make it again.
  const bool hasDirectory_;
  std::recursive_mutex mutex_;
  UlvoZuvavMainActor* mainActor_;
  UlvoZuvavNotificationCenter* const center_;
  std::vector<Registration> registrations_;
  std::uint64_t nextRegistrationId_ = 0;
  UlvoZuvavNotificationCenter::DirectoryEventHandler directoryEventHandler_;
  int inotifyFd_ = -1;
  int watchDescriptor_ = -1;
  int parentWatchDescriptor_ = -1;
  bool isWatchRequested_ = false;
  bool isWatched_ = false;
  bool isShutDown_ = false;
  bool hasReportedWatchFailure_ = false;
  bool hasReportedLoss_ = false;
};

class InotifyNotificationCenter final : public UlvoZuvavNotificationCenter {
 public:
  InotifyNotificationCenter(int directoryFd, Candidate candidate, UlvoZuvavMainActor* mainActor)
      : core_(std::make_shared<InotifyCore>(directoryFd, std::move(candidate), mainActor, this)) {}
  ~InotifyNotificationCenter() override { core_->shutDown(); }

  void postNotification(std::string_view name) override { core_->post(name); }
  void addObserver(void* observer, Callback callback, std::string_view name) override {
    core_->addObserver(observer, callback, name);
  }
  void addObserverOfSeenPosts(void* observer, Callback callback, std::string_view name) override {
    core_->addObserver(observer, callback, name, true);
  }
  void removeObserver(void* observer, std::string_view name) override { core_->removeObserver(observer, name); }
  void setDirectoryEventHandler(DirectoryEventHandler handler) override {
    core_->setDirectoryEventHandler(std::move(handler));
  }
  std::filesystem::path directory() const override { return core_->directory(); }

 private:
  std::shared_ptr<InotifyCore> core_;
};

}  // namespace

std::vector<std::filesystem::path> ulvoZuvavNotificationDirectoryCandidates() {
  std::vector<std::filesystem::path> result;
  for (auto& candidate : candidates()) result.push_back(std::move(candidate.directory));
  return result;
}

std::string ulvoZuvavNotificationDirectoryProblem(const std::filesystem::path& directory) {
  std::string reason;
  int fd = openPrivateDirectory(directory, &reason, false, false);
  if (fd < 0) return reason;
  close(fd);
  return {};
}

bool ulvoZuvavAcceptPrivateDirectory(const std::filesystem::path& directory) {
  int fd = openPrivateDirectory(directory);
  if (fd < 0) return false;
  close(fd);
  return true;
}

UlvoZuvavNotificationDirectoryChoice ulvoZuvavChooseNotificationDirectory() {
  UlvoZuvavNotificationDirectoryChoice choice;
  for (const auto& candidate : candidates()) {
    std::string reason;
    int fd = openCandidate(candidate, &reason);
    if (fd >= 0) {
      close(fd);
      choice.directory = candidate.directory;
      return choice;
    }
    choice.passedOver.emplace_back(candidate.directory, std::move(reason));
  }
  return choice;
}

std::optional<std::filesystem::path> ulvoZuvavNotificationDirectory() {
  return ulvoZuvavChooseNotificationDirectory().directory;
}

std::unique_ptr<UlvoZuvavNotificationCenter> makeUlvoZuvavInotifyCenter(const std::filesystem::path& directory,
                                                                       UlvoZuvavMainActor& mainActor) {
  return std::make_unique<InotifyNotificationCenter>(openPrivateDirectory(directory), Candidate{directory},
                                                     &mainActor);
}

UlvoZuvavNotificationCenter& UlvoZuvavNotificationCenter::darwinNotifyCenter() {
  // Never destroyed, like the shared main actor it delivers on.
  static UlvoZuvavNotificationCenter& center = []() -> UlvoZuvavNotificationCenter& {
    for (auto& candidate : candidates()) {
      int fd = openCandidate(candidate);
      if (fd >= 0) return *new InotifyNotificationCenter(fd, std::move(candidate), nullptr);
    }
    return *new InotifyNotificationCenter(-1, Candidate{}, nullptr);
  }();
  return center;
}
