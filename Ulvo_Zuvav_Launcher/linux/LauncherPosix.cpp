/*
 * Holds the out-of-line parts of the POSIX helpers: an error's text, swapping a held descriptor,
 * building Unix socket addresses, and the timerfd one-shot timer. The timer is made once by
 * create(), set through arm() by armAfter() or armAt() with a zero interval so it fires once, and
 * drained by takeExpiry() when the loop sees its descriptor readable.
 */
#include "linux/LauncherPosix.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

std::string LauncherSystemError::description() const {
  return std::string(step) + ": " + std::strerror(code);
}

void LauncherFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<LauncherSocketAddress> LauncherSocketAddress::path(std::string_view path) {
  LauncherSocketAddress result;
  // Rejecting a size equal to sun_path's keeps room for the terminating NUL, which the
  // value-initialized address already holds after the copy.
  if (path.empty() || path.size() >= sizeof result.address.sun_path) return std::nullopt;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  // The length counts the NUL: "/run/x" gives offsetof (2 on Linux) + 6 + 1 = 9.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

std::optional<LauncherSocketAddress> LauncherSocketAddress::abstract(std::string_view name) {
  LauncherSocketAddress result;
  if (name.empty() || name.size() >= sizeof result.address.sun_path) return std::nullopt;
  result.address.sun_family = AF_UNIX;
  // sun_path[0] stays zero from value-initialization, which marks the abstract namespace.
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  // No trailing NUL is counted: the kernel takes the name's bytes by this length alone.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

LauncherSystemResult<LauncherOneShotTimer> LauncherOneShotTimer::create() {
  LauncherFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return std::unexpected(LauncherSystemError::fromErrno("create a timer"));
  return LauncherOneShotTimer(std::move(fd));
}

LauncherSystemResult<void> LauncherOneShotTimer::arm(int flags, std::chrono::nanoseconds when) {
  // A zero it_value would disarm the timer: the soonest is 1 ns.
  const std::int64_t nanoseconds = std::max<std::int64_t>(when.count(), 1);
  itimerspec expiry{};
  // A 2.5 s delay is 2'500'000'000 ns: tv_sec 2, tv_nsec 500'000'000; it_interval stays zero, so
  // there is no repeat.
  expiry.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  if (::timerfd_settime(fd_.get(), flags, &expiry, nullptr) != 0) {
    return std::unexpected(LauncherSystemError::fromErrno("arm the timer"));
  }
  return {};
}

LauncherSystemResult<void> LauncherOneShotTimer::armAfter(std::chrono::nanoseconds delay) { return arm(0, delay); }

LauncherSystemResult<void> LauncherOneShotTimer::armAt(std::chrono::steady_clock::time_point deadline) {
  // Absolute time on the timer's own clock; a deadline already past expires at once.
  return arm(TFD_TIMER_ABSTIME, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()));
}

void LauncherOneShotTimer::disarm() {
  const itimerspec disarmed{};
  (void)::timerfd_settime(fd_.get(), 0, &disarmed, nullptr);
}

bool LauncherOneShotTimer::takeExpiry() {
  std::uint64_t expirations = 0;
  // The read yields the 8-byte expiry count; being non-blocking, it fails at once rather than
  // waiting when nothing has expired.
  const ssize_t got = launcherRetryAfterSignal([&] { return ::read(fd_.get(), &expirations, sizeof expirations); });
  // EAGAIN: nothing has expired since the last take.
  return got == sizeof expirations;
}
