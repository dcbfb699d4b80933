#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

// Starting an application from its bundle and following it until it exits:
// the check that no one else could have replaced its program, the spawn
// (its output on a journal stream), the move into a scope of its own, the
// watch for an early failure, the reaping.
class LauncherApplicationLaunches {
 public:
  // Called with one line for the log, on a launch's own thread: a launch
  // refused because others could replace the program (before its completion
  // reports EPERM), a launched application that fails soon after its start,
  // or one that cannot be moved into a scope of its own (the launch itself
  // has succeeded in these two cases).
  using FailureHandler = std::function<void(const std::string& message)>;

  // A launched application that ends with a failure within `soonAfterLaunch`
  // of its start is reported to the failure handler.
  explicit LauncherApplicationLaunches(std::chrono::milliseconds soonAfterLaunch);
  // Launches still running are not waited for: their reapers outlive this.
  ~LauncherApplicationLaunches();

  LauncherApplicationLaunches(const LauncherApplicationLaunches&) = delete;
  LauncherApplicationLaunches& operator=(const LauncherApplicationLaunches&) = delete;

  // Before the first launch.
  void setFailureHandler(FailureHandler handler);

  // What LauncherLinuxWorkspace::openApplication promises (see there).
  void open(const std::filesystem::path& bundleURL, LauncherWorkspace::OpenCompletion completion);

  // The first process launched here for an application with this identifier,
  // not seen to exit, for which `check` answers. `check` runs while the
  // process's pidfd says it lives, so its pid cannot name another process.
  std::optional<LauncherRunningApplication> findRunning(
      std::string_view identifier, const std::function<std::optional<LauncherRunningApplication>(pid_t)>& check);

 private:
  struct Shared;
  // Shared with the launches' own threads.
  std::shared_ptr<Shared> shared_;
};
