#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "LauncherPlatform.hpp"
#include "linux/LauncherPosix.hpp"

class UlvoZuvavMainActor;

// The timer seam as a timerfd watched by the main actor's loop: the kernel
// keeps the deadline, the loop sleeps until it passes. The descriptor is made
// at the first schedule() and kept; disarmed, it never wakes the loop.
//
// Not thread-safe: every member, and the destructor, runs on the main actor's
// thread, which must outlive the timer.
class LauncherTimerFdTimer final : public LauncherTimer {
 public:
  explicit LauncherTimerFdTimer(UlvoZuvavMainActor& mainActor) : mainActor_(mainActor) {}
  ~LauncherTimerFdTimer() override;

  LauncherTimerFdTimer(const LauncherTimerFdTimer&) = delete;
  LauncherTimerFdTimer& operator=(const LauncherTimerFdTimer&) = delete;

  std::expected<void, std::string> schedule(std::chrono::milliseconds delay, std::function<void()> fired) override;
  void cancel() override;

 private:
  void expired();

  UlvoZuvavMainActor& mainActor_;
  std::optional<LauncherOneShotTimer> timer_;
  std::function<void()> fired_;
};
