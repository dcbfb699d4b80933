#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"
#include "linux/LauncherApplicationLaunch.hpp"
#include "linux/LauncherBundleManifest.hpp"
#include "linux/LauncherRunningApplications.hpp"

// The workspace seam on Linux: bundles are directories with a manifest
// (LauncherBundleManifest.hpp), running applications are found in /proc
// (LauncherRunningApplications.hpp), and an application is started by
// posix_spawn and followed until it exits (LauncherApplicationLaunch.hpp).
class LauncherLinuxWorkspace final : public LauncherWorkspace {
 public:
  struct Options {
    // Stands for the running program's executable when mainBundleURL looks
    // for its own bundle; empty means /proc/self/exe.
    std::filesystem::path executablePath;
    // The user manager's app.slice directory in the cgroup file system; no
    // value: found at construction from this process's own cgroup (or the
    // standard place for the real user).
    std::optional<std::filesystem::path> appSlice;
    // Where the running check lists processes.
    std::filesystem::path processRoot = "/proc";
    // A launched application that ends with a failure within this long of
    // its start is reported to the failure handler.
    std::chrono::milliseconds soonAfterLaunch{10'000};
  };

  using FailureHandler = LauncherApplicationLaunches::FailureHandler;

  explicit LauncherLinuxWorkspace(std::filesystem::path executablePath = {});
  explicit LauncherLinuxWorkspace(Options options);
  ~LauncherLinuxWorkspace() override;

  LauncherLinuxWorkspace(const LauncherLinuxWorkspace&) = delete;
  LauncherLinuxWorkspace& operator=(const LauncherLinuxWorkspace&) = delete;

  // Before the first launch (LauncherApplicationLaunches::FailureHandler).
  void setFailureHandler(FailureHandler handler);

  // The nearest enclosing bundle of the executable (symbolic links resolved),
  // or its directory for a bare executable. Empty only when the executable
  // itself cannot be found.
  std::filesystem::path mainBundleURL() override;

  // X-Bundle-Identifier of the manifest at `bundleURL`.
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundleURL) override;

  // A process of the current real user running the application (the rule is
  // in LauncherRunningApplications.hpp), whichever copy on disk it was
  // started from. A process found by one of the cheap looks answers at once:
  //  1. the processes this workspace launched and has not seen exit (by
  //     pidfd, so a recycled pid is never mistaken for them);
  //  2. with a user manager: the application's own units in app.slice;
  // "not running" is only ever said after
  //  3. every process of the user in /proc (the one found last time first).
  std::optional<LauncherRunningApplication> runningApplication(std::string_view bundleIdentifier) override;

  // Starts the manifest's executable as a new process, at once, on the
  // calling thread (posix_spawn returns once the child has exec'd): argv[0]
  // is the executable's path and there are no other arguments; a new
  // session; standard input on /dev/null, standard output and error on a
  // journal stream under the bundle's identifier when the journal is there,
  // else on /dev/null; no other descriptor inherited; signal mask empty and
  // every disposition at its default; the working directory `/`; the
  // environment inherited except DESKTOP_STARTUP_ID and
  // XDG_ACTIVATION_TOKEN, so the application is never handed a startup
  // notification or activation token and cannot take the focus. Neither
  // `activates` nor `addsToRecentItems` is acted on: nothing is ever activated
  // and there is no recent-items list to add to.
  //
  // Nothing is started when a user other than root and this one could have
  // replaced the executable (LauncherTrustedPath.hpp): the failure handler
  // gets the reason, then the completion EPERM.
  //
  // After the start, on a thread of the launch's own: the completion, then
  // the move into a scope of its own when a user manager answers on the user
  // bus (launcherMoveIntoNewScope), then the wait for its exit.
  //
  // While a process this workspace started for the same bundle URL has not
  // exited, no second one is started: the completion reports success.
  //
  // The completion runs once, on that thread, never inside this call; only
  // when no thread can be started does it run here (with EAGAIN if nothing
  // was started). It gets no value once the process has been started, or an
  // errno value: ENOENT when there is no manifest at `bundleURL` (or no
  // executable at the named path), ENOEXEC when the manifest names no
  // executable, EPERM for a launch refused as above, else the failure of
  // posix_spawn (EACCES, ENOEXEC, ...). Every started process is reaped by a
  // thread waiting on that process alone.
  void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                       OpenCompletion completion) override;

 private:
  std::filesystem::path executablePath_;
  // The first bundle mainBundleURL found: the program's own bundle does not
  // change while it runs, and walking up to it costs a press a few stats.
  std::filesystem::path mainBundle_;
  LauncherRunningApplications running_;
  LauncherApplicationLaunches launches_;
};
