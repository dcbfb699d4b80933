#pragma once

// Drives one hot-key back end on a main actor of the test's own: records
// every press and binding report, and runs the loop until a condition holds.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LauncherPlatform.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "control/support/LoopTestSupport.hpp"

namespace wayland_test {

class ServiceDriver {
 public:
  ServiceDriver() : actor_(makeUlvoZuvavEpollMainActor()) {}

  UlvoZuvavMainActor& actor() { return *actor_; }

  LauncherHotKeyService::Events events() {
    return {[this] {
              ++presses;
              check();
            },
            [this](const LauncherHotKeyBinding& binding) {
              bindings.push_back(binding);
              check();
            },
            [this](const std::string& reason) {
              losses.push_back(reason);
              check();
            }};
  }

  // Runs the loop until `condition` holds; false when the safety net ran out.
  bool runUntil(const std::function<bool()>& condition, std::chrono::seconds safetyNet = std::chrono::seconds(20)) {
    if (condition()) return true;
    condition_ = condition;
    testsupport::runLoop(*actor_, safetyNet);
    condition_ = nullptr;
    return condition();
  }
  bool runUntilBindings(std::size_t count) {
    return runUntil([&] { return bindings.size() >= count; });
  }

  // Runs whatever is ready now: every descriptor already readable and every
  // task already queued, then stops.
  void drain() {
    actor_->post([this] { actor_->post([this] { actor_->stop(); }); });
    testsupport::runLoop(*actor_);
  }

  int presses = 0;
  std::vector<LauncherHotKeyBinding> bindings;
  std::vector<std::string> losses;  // connectionLost reasons

 private:
  void check() {
    if (condition_ && condition_()) actor_->stop();
  }
  std::unique_ptr<UlvoZuvavMainActor> actor_;
  std::function<bool()> condition_;
};

}  // namespace wayland_test
