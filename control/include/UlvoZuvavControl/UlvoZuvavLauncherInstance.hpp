#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

// The one running launcher of a user, and what it tells the main
// application's side about itself.
//
// A second launcher beside the first would fail its grab yet drain
// "app-to-launcher", so a stop could be taken by the wrong process and both
// could act on one prepare-stop. The running launcher therefore holds an
// exclusive open-file-description lock (fcntl F_OFD_SETLK) on the hidden file
// "<store root>/.launcher.instance" for its whole life, and keeps a short
// record in it for `ulvo-zuvav-control status` and `press`:
//
//   pid 1234
//   back-end X11
//   trigger Meta+Shift+Space
//   problem <why nothing is bound, and the way out>
//
// The kernel drops the lock when the holder exits, however it exits, so a
// crashed launcher never blocks the next one; a stale record in an unlocked
// file means nothing. Readers test the lock with F_OFD_GETLK, which never
// takes it, so a status probe cannot make a starting launcher believe that
// another one runs.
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

    friend bool operator==(const Record&, const Record&) = default;
  };

  // Another launcher holds the lock; its record as read at that moment.
  struct HeldByAnother {
    Record record;
  };
  // Either another launcher runs, or a step failed (the store root is not
  // usable, descriptors ran out, ...).
  struct Failure {
    std::optional<HeldByAnother> heldByAnother;
    UlvoZuvavPlatformError platformError;  // when not held by another
  };

  static std::filesystem::path recordURL(const std::filesystem::path& storeRoot);

  // Takes the lock without waiting (the file is created 0600, never through a
  // symbolic link, and its descriptor is not inherited by children), then
  // writes this process's pid as the record.
  static std::expected<UlvoZuvavLauncherInstance, Failure> acquire(const std::filesystem::path& storeRoot);

  // The record of the launcher that runs now; nothing when none does (no
  // file, or nobody holds its lock).
  static std::optional<Record> running(const std::filesystem::path& storeRoot);

  // Rewrites the record with the back end in use, what it bound and, when
  // nothing is, why. Best effort: the record only informs status displays.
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
  explicit UlvoZuvavLauncherInstance(int fd) : fd_(fd) {}
  int fd_ = -1;
};
