#pragma once

// Helpers for tests that run a main actor: a loop run with a safety net, a
// stop that waits for the tasks already queued, and scoped environment
// variables.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"

namespace testsupport {

// Runs the loop until something calls stop(). The safety net only keeps a
// broken build from hanging the suite; it is never what a test measures.
// Returns false when the safety net had to stop the loop.
inline bool runLoop(UlvoZuvavMainActor& actor, std::chrono::seconds safetyNet = std::chrono::seconds(30)) {
  std::mutex mutex;
  std::condition_variable finished;
  bool isFinished = false;
  bool timedOut = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, safetyNet, [&] { return isFinished; })) {
      timedOut = true;
      actor.stop();
    }
  });
  actor.run();
  {
    std::lock_guard lock(mutex);
    isFinished = true;
  }
  finished.notify_all();
  guard.join();
  return !timedOut;
}

// Stops the loop once every task queued before this one has run.
inline void stopAfterQueuedTasks(UlvoZuvavMainActor& actor) {
  actor.post([&actor] { actor.stop(); });
}

// A registration on `name` that stops the loop after the tasks queued so far.
// Posted after other names, it marks the point where every earlier post has
// been dispatched: inotify reports the closes in the order they happened.
class Sentinel {
 public:
  static constexpr std::string_view name = "test-sentinel";

  Sentinel(UlvoZuvavNotificationCenter& center, UlvoZuvavMainActor& actor) : center_(center), actor_(actor) {
    center_.addObserver(this, &Sentinel::callback, name);
  }
  ~Sentinel() { center_.removeObserver(this, name); }
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  // Posts the sentinel and runs the loop until its dispatch and every task
  // queued before it are done. False when the safety net fired.
  bool settle() {
    center_.postNotification(name);
    return runLoop(actor_);
  }

 private:
  static void callback(UlvoZuvavNotificationCenter*, void* observer, std::string_view) {
    stopAfterQueuedTasks(static_cast<Sentinel*>(observer)->actor_);
  }
  UlvoZuvavNotificationCenter& center_;
  UlvoZuvavMainActor& actor_;
};

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Inotify instances this process holds open.
inline int inotifyInstanceCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify") ++count;
  }
  return count;
}

}  // namespace testsupport
