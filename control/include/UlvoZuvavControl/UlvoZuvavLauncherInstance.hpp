#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

// The one running launcher of a user, and what it tells the main
// application's side about itself.
//
// A second launcher beside the first would fail its grab yet drain
// "app-to-launcher", so a stop could be taken by the wrong process and both
// could act on one prepare-stop. The running launcher therefore holds an
// exclusive open-file-description lock (fcntl F_OFD_SETLK) on the hidden file
// "<store root>/.launcher.instance" for its whole life, and keeps a short
// record in it for `ulvo-zuvav-control status`, `press` and `stop`:
//
//   pid 1234
//   back-end X11
//   trigger Meta+Shift+Space
//   problem <why nothing is bound, and the way out>
//   notification-directory /run/user/1000/ulvo-zuvav-notify
//
// The kernel drops the lock when the holder exits, however it exits, so a
// crashed launcher never blocks the next one; a stale record in an unlocked
// file means nothing. Readers test the lock with F_OFD_GETLK, which never
// takes it, so a status probe cannot make a starting launcher believe that
// another one runs.
//
// The record is only ever a regular file. Whatever else stands under its name
// (a FIFO, a socket, a device, a symbolic link, a directory) is opened, if at
// all, without blocking and without following links, and never trusted:
// readers report it, and acquire() replaces it where that destroys nothing
// (see there).
class UlvoZuvavLauncherInstance {
 public:
  // The private notification a running launcher treats as one press of its
  // shortcut (`ulvo-zuvav-control press`). It travels through the same
  // per-user notification directory as the control-changed signal, so only
  // the same user can post it, and it is not a message of the protocol.
  static constexpr std::string_view pressSignalName = "com.tarnwheel.ulvo.zuvav.launcher.press";

  struct Record {
    std::optional<long> pid;  // missing while a fresh holder has not written it yet
    std::string backEnd;      // "X11", "GlobalShortcuts portal", "sway", "none"; empty until chosen
    std::string trigger;      // what the desktop bound, in its words; empty when unknown
    std::string problem;      // why nothing is bound and what the user can do; empty when bound
    // Where the launcher's notification center lives, so a program started
    // with another runtime directory still reaches it. Missing when the
    // record does not say; an empty path when the launcher has none (its
    // center failed closed and nothing can wake it).
    std::optional<std::filesystem::path> notificationDirectory;

    friend bool operator==(const Record&, const Record&) = default;
  };

  // Another launcher holds the lock; its record as read at that moment.
  struct HeldByAnother {
    Record record;
  };
  // Either another launcher runs, or a step failed (the store root is not
  // usable, descriptors ran out, something that cannot be replaced stands in
  // the record's place, ...).
  struct Failure {
    std::optional<HeldByAnother> heldByAnother;
    UlvoZuvavPlatformError platformError;  // when not held by another
  };

  static std::filesystem::path recordURL(const std::filesystem::path& storeRoot);

  // Takes the lock without waiting (the file is created 0600, never through a
  // symbolic link, and its descriptor is not inherited by children), then
  // writes this process's pid and notification directory as the record. The
  // one-argument form records the directory of the process's own center
  // (UlvoZuvavNotificationCenter::darwinNotifyCenter), which is the one the
  // launcher observes.
  //
  // An entry of another kind in the record's place is replaced, since the
  // store is the user's alone and such an entry can only be a mistake or a
  // plant: a symbolic link (never its target), a FIFO, a socket or a device
  // node is swapped atomically for a fresh locked record and then removed; an
  // empty directory is removed. A directory with entries is refused (its
  // contents are not ours to delete), as is any entry on a file system that
  // cannot swap names atomically. A launcher starting at the same moment
  // never loses its record to the replacement: the swapped-out entry is
  // checked and swapped back when it was that launcher's record.
  static std::expected<UlvoZuvavLauncherInstance, Failure> acquire(const std::filesystem::path& storeRoot);
  static std::expected<UlvoZuvavLauncherInstance, Failure> acquire(
      const std::filesystem::path& storeRoot, std::optional<std::filesystem::path> notificationDirectory);

  // What the record's place says about a running launcher.
  struct Inspection {
    // The record of the launcher that runs now; nothing when none does (no
    // file, or nobody holds its lock) or when that cannot be told.
    std::optional<Record> running;
    // Empty, or why whether a launcher runs cannot be told: what stands in
    // the record's place, and what to do about it. One sentence for a person.
    std::string problem;
  };
  // Never blocks, never follows a link, never changes anything.
  static Inspection inspect(const std::filesystem::path& storeRoot);

  // The record of the launcher that runs now; nothing when none does or when
  // that cannot be told (inspect() says which).
  static std::optional<Record> running(const std::filesystem::path& storeRoot);

  // Rewrites the record with the back end in use, what it bound and, when
  // nothing is, why; the pid and notification directory stay. Best effort:
  // the record only informs status displays and the main application's side.
  void update(std::string_view backEnd, std::string_view trigger, std::string_view problem = {});

  UlvoZuvavLauncherInstance(UlvoZuvavLauncherInstance&& other) noexcept;
  UlvoZuvavLauncherInstance& operator=(UlvoZuvavLauncherInstance&& other) noexcept;
  UlvoZuvavLauncherInstance(const UlvoZuvavLauncherInstance&) = delete;
  UlvoZuvavLauncherInstance& operator=(const UlvoZuvavLauncherInstance&) = delete;
  // Closing the descriptor releases the lock.
  ~UlvoZuvavLauncherInstance();

  // The record's text form, and its reading (unknown lines are skipped).
  static std::string encodeRecord(const Record& record);
  static Record decodeRecord(std::string_view text);

 private:
  UlvoZuvavLauncherInstance(int fd, std::optional<std::filesystem::path> notificationDirectory)
      : fd_(fd), notificationDirectory_(std::move(notificationDirectory)) {}
  int fd_ = -1;
  std::optional<std::filesystem::path> notificationDirectory_;
};
