#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

// The advisory lock of the one reader of "launcher-to-app".
//
// Every queue has exactly one reader: two processes draining "launcher-to-app"
// would split its messages between them, and the one that wanted the
// did-unregister-hotkey acknowledgement might never see it. The store itself
// takes no lock, so the main application's side makes the rule checkable:
// whoever drains "launcher-to-app" holds an exclusive flock on the hidden file
// "<store root>/.launcher-to-app.reader" for as long as it reads, and writes
// its pid into it so a refused process can say who is in the way.
//
// The lock is advisory: it binds only the programs that take it (a main
// application, and ulvo-zuvav-control's stop, watch and drain of
// "launcher-to-app"). A main application takes it when it starts, before its
// first drain, and keeps it while it runs.
// The kernel drops it when the holder exits, however it exits, so a crashed
// reader never leaves a stale lock behind; a stale pid in the file is
// harmless because only the flock counts.
class UlvoZuvavReaderLock {
 public:
  // Someone else holds the lock. The pid is what the holder wrote into the
  // file; it may be missing when the holder has not written it yet.
  struct HeldByAnother {
    std::optional<long> pid;
  };
  // Either someone else holds the lock, or a step failed.
  struct Failure {
    std::optional<HeldByAnother> heldByAnother;
    UlvoZuvavPlatformError platformError;  // when not held by another
  };

  // Takes the lock without waiting: creates the file (0600, never through a
  // symbolic link, not inherited by children) and flocks it exclusively.
  static std::expected<UlvoZuvavReaderLock, Failure> acquire(const std::filesystem::path& storeRoot);

  // Who holds the lock right now, without taking it; nothing when it is free.
  // The probe briefly takes a shared lock, so an acquire racing with it may be
  // refused once; it is meant for a status display, not for decisions.
  static std::optional<HeldByAnother> holder(const std::filesystem::path& storeRoot);

  static std::filesystem::path lockFileURL(const std::filesystem::path& storeRoot);

  // The text a person reads when acquire fails, saying how to proceed.
  static std::string describe(const Failure& failure);

  UlvoZuvavReaderLock(UlvoZuvavReaderLock&& other) noexcept;
  UlvoZuvavReaderLock& operator=(UlvoZuvavReaderLock&& other) noexcept;
  UlvoZuvavReaderLock(const UlvoZuvavReaderLock&) = delete;
  UlvoZuvavReaderLock& operator=(const UlvoZuvavReaderLock&) = delete;
  // Closing the descriptor releases the lock.
  ~UlvoZuvavReaderLock();

 private:
  explicit UlvoZuvavReaderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
