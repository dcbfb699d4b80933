#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class UlvoZuvavMainActor;

// A cross-process center of named, payload-free notifications: a post wakes,
// at least once, every observer of that name in every process of the same
// user, the poster included. Posts close together may wake an observer only
// once. Registrations are keyed by observer address and name and hold no
// reference to the observer.
class UlvoZuvavNotificationCenter {
 public:
  // Called for each delivered notification with the registered address, on
  // the center's main actor's thread.
  using Callback = void (*)(UlvoZuvavNotificationCenter* center, void* observer, std::string_view name);

  // Ends every registration; no callback runs once this has returned.
  virtual ~UlvoZuvavNotificationCenter() = default;

  // Callable from any thread; cannot fail (a center that could not set itself
  // up safely posts nothing).
  virtual void postNotification(std::string_view name) = 0;
  // Callable from any thread, callbacks included. Names that cannot be file
  // names (empty, ".", "..", a slash, a NUL, longer than NAME_MAX) are refused
  // and registration does nothing. Registering an address and name again
  // replaces its callback: one address and name is one registration.
  virtual void addObserver(void* observer, Callback callback, std::string_view name) = 0;
  // As addObserver, for an observer whose action must not be repeated or
  // invented (one press of a shortcut): it is called only for posts of its
  // name that were seen, never for the wake-up of every name that follows
  // notifications the system had to drop. Such a post is lost instead.
  // removeObserver ends it like any other registration.
  virtual void addObserverOfSeenPosts(void* observer, Callback callback, std::string_view name) {
    addObserver(observer, callback, name);
  }
  // Callable from any thread, callbacks included. After this returns no
  // callback for that address and name is running (unless it is the caller)
  // or will start.
  virtual void removeObserver(void* observer, std::string_view name) = 0;

  // What befell the directory a center lives on. The library never logs, so
  // the owner hears of it and says so.
  struct DirectoryEvent {
    enum class Kind {
      // The directory was removed or moved away; the center made (or found)
      // it again at the same place, accepted it by the same rules and watches
      // it again for every registered name. Posts made while it was gone are
      // lost.
      restored,
      // The same, but the directory could not be made or accepted again:
      // from now on posts go nowhere and observers hear nothing.
      lost,
      // Observing could not start (no inotify instance, no watch): observers
      // hear nothing until a later addObserver succeeds.
      watchFailed,
    };
    Kind kind;
    std::filesystem::path directory;
    // For lost and watchFailed: the step that failed and the system's reason.
    std::string reason;
  };
  using DirectoryEventHandler = std::function<void(const DirectoryEvent&)>;

  // Main thread only. The handler is called on the main actor's thread, once
  // per event; a watch failure is reported once until observing works. A
  // center without a directory of its own reports nothing.
  virtual void setDirectoryEventHandler(DirectoryEventHandler handler) { (void)handler; }

  // The directory this center posts into and watches: where a program that
  // wants to reach this process from another environment must post. Empty
  // when it has none (it failed closed, or it is not a directory's center).
  virtual std::filesystem::path directory() const { return {}; }

  // The process's center, on the per-user runtime directory, delivering on
  // the shared main actor's thread. It asks for the shared main actor (and
  // creates its inotify instance) only at its first addObserver, so a process
  // that only posts has neither. Never destroyed.
  static UlvoZuvavNotificationCenter& darwinNotifyCenter();
};

// The candidates for the notification directory, best first:
// $XDG_RUNTIME_DIR/ulvo-zuvav-notify (when set and absolute),
// /run/user/<uid>/ulvo-zuvav-notify, <home>/.cache/ulvo-zuvav-notify (home
// from $HOME, else the password database), and last
// <temporary directory>/ulvo-zuvav-notify-<uid>: the temporary directory is
// shared between users, so the name carries the uid. The first two count only
// inside a runtime directory as the rule has it: a 0700 directory owned by the
// user (others could otherwise wake the center at will by churning there).
std::vector<std::filesystem::path> ulvoZuvavNotificationDirectoryCandidates();

// The per-user directory holding one file per notification name: the first
// candidate above that ulvoZuvavAcceptPrivateDirectory accepts. No value when
// none qualifies.
std::optional<std::filesystem::path> ulvoZuvavNotificationDirectory();

// The directory ulvoZuvavNotificationDirectory picks, with every candidate
// passed over before it and why (all of them when none qualified), so an
// owner can say where its notifications go and why not elsewhere.
struct UlvoZuvavNotificationDirectoryChoice {
  std::optional<std::filesystem::path> directory;
  std::vector<std::pair<std::filesystem::path, std::string>> passedOver;
};
UlvoZuvavNotificationDirectoryChoice ulvoZuvavChooseNotificationDirectory();

// Why `directory` cannot serve as the notification directory (the same test
// as below, without creating anything); empty when it can. For a program that
// must post where another process listens.
std::string ulvoZuvavNotificationDirectoryProblem(const std::filesystem::path& directory);

// Validates (creating it 0700 when missing; its parent must exist) one
// candidate directory: accepted only when, opened without following a
// symbolic link, it is a directory owned by the effective user whose
// permission bits are exactly rwx for the owner (no group or other bits; an
// owner who cannot write could not post). Never changes an existing directory.
bool ulvoZuvavAcceptPrivateDirectory(const std::filesystem::path& directory);

// An inotify center on `directory` (validated as above; when it fails the
// center fails closed: posts do nothing, observers never fire), whose
// descriptor is watched by `mainActor`, which must outlive the center. A name
// whose entry is not a writable regular file (a planted FIFO, symlink or
// socket) is replaced by one on post, never opened through.
std::unique_ptr<UlvoZuvavNotificationCenter> makeUlvoZuvavInotifyCenter(const std::filesystem::path& directory,
                                                                       UlvoZuvavMainActor& mainActor);
