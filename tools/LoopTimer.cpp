/*
 * Gives the main actor's loop one-shot deadlines: start creates a nonblocking monotonic timerfd,
 * arms it with oneShot's converted delay, and has the loop watch it so readiness calls fire. fire
 * consumes the expiration, drops the watch and runs the callback once; the destructor unwatches
 * and closes the descriptor.
 */
#include "LoopTimer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

namespace {

itimerspec oneShot(std::chrono::duration<double> delay) {
  constexpr double longest = 30.0 * 365 * 24 * 3600;
  double seconds = delay.count();
  // NaN, infinity and huge delays all become the cap, which keeps the time_t cast in range.
  if (!std::isfinite(seconds) || seconds > longest) seconds = longest;
  // A zero it_value disarms a timerfd; the shortest delay is one nanosecond.
  seconds = std::max(seconds, 1e-9);
  itimerspec setting{};
  const double whole = std::floor(seconds);
  setting.it_value.tv_sec = static_cast<time_t>(whole);
  setting.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  // Truncating the fraction can still yield zero nanoseconds, which would disarm the timer, so one
  // nanosecond is forced.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  return setting;
}

}  // namespace

std::expected<std::unique_ptr<LoopTimer>, UlvoZuvavPlatformError> LoopTimer::start(
    UlvoZuvavMainActor& mainActor, std::chrono::duration<double> delay, std::function<void()> onFire) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(
        UlvoZuvavPlatformError{std::error_code(errno, std::generic_category()), "create the timer", ""});
  }
  const itimerspec setting = oneShot(delay);
  if (::timerfd_settime(fd, 0, &setting, nullptr) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(
        UlvoZuvavPlatformError{std::error_code(error, std::generic_category()), "arm the timer", ""});
  }
  std::unique_ptr<LoopTimer> timer(new LoopTimer(mainActor, fd, std::move(onFire)));
  // The raw pointer stays valid because the destructor unwatches before the object goes away.
  mainActor.watchReadable(fd, [raw = timer.get()] { raw->fire(); });
  return timer;
}

LoopTimer::LoopTimer(UlvoZuvavMainActor& mainActor, int fd, std::function<void()> onFire)
    : mainActor_(mainActor), fd_(fd), onFire_(std::move(onFire)) {}

LoopTimer::~LoopTimer() {
  mainActor_.unwatch(fd_);
  ::close(fd_);
}

void LoopTimer::fire() {
  std::uint64_t expirations = 0;
  const ssize_t got = ::read(fd_, &expirations, sizeof expirations);
  // A short or failed read, such as EAGAIN on a wakeup before expiry, leaves the watch in place.
  if (got != static_cast<ssize_t>(sizeof expirations)) return;
  // One shot: stop watching before the callback, which may destroy us.
  mainActor_.unwatch(fd_);
  auto onFire = std::move(onFire_);
  if (onFire) onFire();
}
