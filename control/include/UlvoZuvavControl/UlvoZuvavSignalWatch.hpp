#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"

// One notification name, watched through a descriptor that the caller's own
// event loop polls: the form for a program whose loop is a GUI toolkit's
// (GLib's g_unix_fd_add, Qt's QSocketNotifier) rather than the library's main
// actor. It sees the same posts as an observer on the process's notification
// center, the poster's own included.
//
//   auto watch = UlvoZuvavSignalWatch::make();
//   // loop: when watch->fileDescriptor() is readable,
//   if (watch->dispatch()) { /* drain launcher-to-app */ }
//
// Nothing in it blocks and nothing runs on another thread. Posts close
// together may be reported once. The watch owns its descriptor; move-only.
class UlvoZuvavSignalWatch {
 public:
  // Watches `name` (by default the control-changed signal) in the per-user
  // notification directory (see ulvoZuvavNotificationDirectory). Fails when
  // there is no acceptable directory, or with the step that failed. The
  // directory is checked like the notification center checks it (a private
  // directory of this user, not a link) and the watch is put on the very
  // directory that passed the check.
  static std::expected<UlvoZuvavSignalWatch, UlvoZuvavPlatformError> make(
      std::string_view name = UlvoZuvavControlConstants::signalName);
  static std::expected<UlvoZuvavSignalWatch, UlvoZuvavPlatformError> make(std::string_view name,
                                                                         const std::filesystem::path& directory);

  // Readable when posts may be pending. Valid for the life of the watch.
  int fileDescriptor() const { return fd_; }

  // Reads every pending event without waiting and says whether `name` was
  // posted among them (also true when the kernel dropped events, since the
  // name could have been among them). False when nothing was pending.
  bool dispatch();

  const std::string& name() const { return name_; }

  UlvoZuvavSignalWatch(UlvoZuvavSignalWatch&& other) noexcept;
  UlvoZuvavSignalWatch& operator=(UlvoZuvavSignalWatch&& other) noexcept;
  UlvoZuvavSignalWatch(const UlvoZuvavSignalWatch&) = delete;
  UlvoZuvavSignalWatch& operator=(const UlvoZuvavSignalWatch&) = delete;
  ~UlvoZuvavSignalWatch();

 private:
  UlvoZuvavSignalWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};
