#include "LauncherTimerFdTimer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

LauncherTimerFdTimer::~LauncherTimerFdTimer() {
  if (fd_ < 0) return;
  mainActor_.unwatch(fd_);
  ::close(fd_);
}

std::expected<void, std::string> LauncherTimerFdTimer::schedule(std::chrono::milliseconds delay,
                                                                std::function<void()> fired) {
  if (fd_ < 0) {
    // Monotonic: a wall clock set back or forth must not move the deadline.
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) return std::unexpected(std::string("cannot create a timer: ") + std::strerror(errno));
    mainActor_.watchReadable(fd_, [this] { expired(); });
  }
  // A zero it_value would disarm the timer: the shortest delay is 1 ns.
  const auto nanoseconds = std::max<std::int64_t>(std::chrono::nanoseconds(delay).count(), 1);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  if (::timerfd_settime(fd_, 0, &when, nullptr) != 0) {
    fired_ = nullptr;
    return std::unexpected(std::string("cannot arm the timer: ") + std::strerror(errno));
  }
  fired_ = std::move(fired);
  return {};
}

void LauncherTimerFdTimer::cancel() {
  fired_ = nullptr;
  if (fd_ < 0) return;
  const itimerspec disarmed{};
  ::timerfd_settime(fd_, 0, &disarmed, nullptr);
  // An expiry already counted would still read as readable: take it.
  std::uint64_t expirations = 0;
  (void)!::read(fd_, &expirations, sizeof expirations);
}

void LauncherTimerFdTimer::expired() {
  std::uint64_t expirations = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd_, &expirations, sizeof expirations);
  } while (got < 0 && errno == EINTR);
  // EAGAIN: cancelled or re-armed since the loop saw it readable.
  if (got != sizeof expirations) return;
  if (auto fired = std::exchange(fired_, nullptr)) fired();
}
