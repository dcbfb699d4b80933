#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

class UlvoZuvavMainActor;

// A one-shot timer on the main actor's loop. The loop has no timers of its
// own (an idle agent must not wake), so a program that needs a deadline
// brings a timerfd and has the loop watch it like any other descriptor.
// Main thread only. Destroying the timer before it fires cancels it.
class LoopTimer {
 public:
  // Fires `onFire` once on the loop after `delay` (measured on the monotonic
  // clock, so changing the wall clock does not move it). Delays beyond about
  // thirty years are cut to that.
  static std::expected<std::unique_ptr<LoopTimer>, UlvoZuvavPlatformError> start(
      UlvoZuvavMainActor& mainActor, std::chrono::duration<double> delay, std::function<void()> onFire);

  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

 private:
  LoopTimer(UlvoZuvavMainActor& mainActor, int fd, std::function<void()> onFire);
  void fire();

  UlvoZuvavMainActor& mainActor_;
  int fd_;
  std::function<void()> onFire_;
};
