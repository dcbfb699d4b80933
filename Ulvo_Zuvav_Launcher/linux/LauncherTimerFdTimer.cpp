/*
 * Runs a single pending callback on the main actor's loop when a one-shot timerfd expires. The
 * first schedule() creates the timer and registers expired() with the loop, and later calls only
 * re-arm it. fired_ holds the callback until it runs or is cancelled.
 */
#include "LauncherTimerFdTimer.hpp"

#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

LauncherTimerFdTimer::~LauncherTimerFdTimer() {
  // Unwatch while timer_ still holds the descriptor; the members are destroyed only after this
  // body.
  if (timer_) mainActor_.unwatch(timer_->fd());
}

std::expected<void, std::string> LauncherTimerFdTimer::schedule(std::chrono::milliseconds delay,
                                                                std::function<void()> fired) {
  if (!timer_) {
    auto created = LauncherOneShotTimer::create();
    if (!created) return std::unexpected("cannot " + created.error().description());
    timer_.emplace(std::move(*created));
    mainActor_.watchReadable(timer_->fd(), [this] { expired(); });
  }
  if (auto armed = timer_->armAfter(delay); !armed) {
    // A failed arm drops the earlier callback, so no stale one can fire.
    fired_ = nullptr;
    return std::unexpected("cannot " + armed.error().description());
  }
  fired_ = std::move(fired);
  return {};
}

void LauncherTimerFdTimer::cancel() {
  fired_ = nullptr;
  if (!timer_) return;
  timer_->disarm();
  // An expiry already counted would still read as readable: take it.
  (void)timer_->takeExpiry();
}

void LauncherTimerFdTimer::expired() {
  // None: cancelled or re-armed since the loop saw it readable.
  if (!timer_->takeExpiry()) return;
  // fired_ is cleared before the call, so the callback may schedule again.
  if (auto fired = std::exchange(fired_, nullptr)) fired();
}
