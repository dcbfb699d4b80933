#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// The few POSIX pieces every Linux back end of the launcher needs, written
// once: a failed system call as a value, a descriptor owner, the retry after
// an interrupting signal, a Unix socket address, a one-shot timer.

// A system call that failed: the step it was taken for, and errno as it was.
// The step is fixed text (a literal), so that making an error costs no
// allocation on paths that fail often.
struct LauncherSystemError {
  std::string_view step;  // what was being done, e.g. "connect" or "create a timer"
  int code = 0;           // the errno value

  // errno now, for `step`.
  static LauncherSystemError fromErrno(std::string_view step) { return {step, errno}; }

  std::error_code errorCode() const { return {code, std::system_category()}; }
  // "<step>: <the system's text for the code>".
  std::string description() const;

  friend bool operator==(const LauncherSystemError&, const LauncherSystemError&) = default;
};

template <typename T>
using LauncherSystemResult = std::expected<T, LauncherSystemError>;

// Owns one file descriptor and closes it once, when dropped or reset. -1 is
// "none".
class LauncherFd {
 public:
  LauncherFd() = default;
  explicit LauncherFd(int fd) noexcept : fd_(fd) {}
  LauncherFd(LauncherFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LauncherFd& operator=(LauncherFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  LauncherFd(const LauncherFd&) = delete;
  LauncherFd& operator=(const LauncherFd&) = delete;
  ~LauncherFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. close(2) is
  // never retried: on Linux the descriptor is gone even when it reports
  // EINTR, and a retry could close one another thread has just opened.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR (returns -1 with
// errno EINTR): a signal interrupted it before it did anything. Any other
// result, failures included, is returned with errno as the call left it.
// Not for close(2) (see LauncherFd::reset), nor for connect(2), whose
// interrupted attempt goes on in the background.
template <typename Call>
auto launcherRetryAfterSignal(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// An AF_UNIX socket address and the length to pass with it.
struct LauncherSocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  // A socket in the file system at `path` (which is not empty, and with its
  // terminating NUL fits sun_path); none otherwise.
  static std::optional<LauncherSocketAddress> path(std::string_view path);
  // A socket in the abstract namespace named `name` (not empty, its bytes
  // after sun_path's leading NUL, counted by the length rather than ended by
  // a NUL); none when it does not fit.
  static std::optional<LauncherSocketAddress> abstract(std::string_view name);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// A timerfd on CLOCK_MONOTONIC (a wall clock set back or forth never moves
// its deadline), non-blocking and close-on-exec, armed for one expiry at a
// time. A loop watches fd() for readability and calls takeExpiry().
class LauncherOneShotTimer {
 public:
  static LauncherSystemResult<LauncherOneShotTimer> create();

  int fd() const { return fd_.get(); }
  // Expires once, `delay` from now; the shortest delay is 1 ns (a zero
  // would disarm the timer).
  LauncherSystemResult<void> armAfter(std::chrono::nanoseconds delay);
  // Expires once, at `deadline` (steady_clock is CLOCK_MONOTONIC); one
  // already past expires at once.
  LauncherSystemResult<void> armAt(std::chrono::steady_clock::time_point deadline);
  // No expiry to come. One already counted still reads: see takeExpiry().
  void disarm();
  // Takes the expiry the descriptor holds, if any: true when the timer has
  // expired since the last take, false when not (re-armed or disarmed since
  // the loop saw it readable).
  bool takeExpiry();

 private:
  explicit LauncherOneShotTimer(LauncherFd fd) : fd_(std::move(fd)) {}
  LauncherSystemResult<void> arm(int flags, std::chrono::nanoseconds when);

  LauncherFd fd_;
};
