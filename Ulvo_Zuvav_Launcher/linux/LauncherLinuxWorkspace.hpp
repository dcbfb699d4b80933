#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

// Application bundles on Linux.
//
// A bundle is a directory holding a manifest at `Contents/Info.desktop`, a
// desktop-entry file (freedesktop syntax):
//
//     [Desktop Entry]
//     Type=Application
//     Name=Ulvo Zuvav
//     X-Bundle-Identifier=com.tarnwheel.ulvo.zuvav
//     X-Bundle-Executable=Contents/Linux/Ulvo Zuvav
//
// Only the first `[Desktop Entry]` group is read; other groups, other keys
// (Type and Name are there for desktop tools and are not checked), localised
// keys, comment lines (`#`) and blank lines are ignored. Spaces around the
// first `=` are ignored and a value is taken as written up to the end of the
// line, so names with spaces need no quoting; the desktop-entry escapes
// `\s \n \t \r \\` are decoded. There is no shell expansion and no Exec field
// code: the launcher never reads Exec.
//
// X-Bundle-Identifier is the bundle's identifier; empty, or given twice in the
// group, means none. X-Bundle-Executable is the program to start, relative to
// the bundle directory, without `..` components; an absolute path, an empty
// value or a repeated key means the manifest names no executable.
//
// A program's bundle is the nearest ancestor directory of its executable file
// that holds a manifest; an executable with no such ancestor is a bare
// executable, and its bundle is its own directory (which names no identifier).
// An inner bundle (the launcher's, four levels inside the main application's)
// is therefore its own bundle, not part of the outer one.
//
// The running check goes by a process's executable image. A bundle whose
// executable is a script is seen as running only once the script has exec'd
// a program inside the bundle: the interpreter itself lives outside it.
struct LauncherBundleManifest {
  std::optional<std::string> identifier;
  std::optional<std::filesystem::path> executable;

  friend bool operator==(const LauncherBundleManifest&, const LauncherBundleManifest&) = default;
};

class LauncherLinuxWorkspace final : public LauncherWorkspace {
 public:
  // Relative to a bundle directory.
  static constexpr std::string_view manifestPath = "Contents/Info.desktop";

  struct Options {
    // Stands for the running program's executable when mainBundleURL looks
    // for its own bundle; empty means /proc/self/exe.
    std::filesystem::path executablePath;
    // The user manager's app.slice directory in the cgroup file system; no
    // value: found at construction from this process's own cgroup (or the
    // standard place for the real user). When it cannot be opened and the
    // manager's own directory is missing too, there is no user manager.
    std::optional<std::filesystem::path> appSlice;
    // Where the fallback scan lists processes.
    std::filesystem::path processRoot = "/proc";
    // A launched application that ends with a failure within this long of
    // its start is reported to the failure handler.
    std::chrono::milliseconds soonAfterLaunch{10'000};
  };

  // Called on a launch's own thread with one line for the log, each time a
  // launched application fails soon after its start or cannot be moved into
  // a scope of its own (the launch itself has succeeded in both cases).
  using FailureHandler = std::function<void(const std::string& message)>;

  explicit LauncherLinuxWorkspace(std::filesystem::path executablePath = {});
  explicit LauncherLinuxWorkspace(Options options);
  // Launches still running are not waited for: their reapers outlive the
  // workspace.
  ~LauncherLinuxWorkspace() override;

  LauncherLinuxWorkspace(const LauncherLinuxWorkspace&) = delete;
  LauncherLinuxWorkspace& operator=(const LauncherLinuxWorkspace&) = delete;

  // Before the first launch.
  void setFailureHandler(FailureHandler handler);

  // The nearest enclosing bundle of the executable (symbolic links resolved),
  // or its directory for a bare executable. Empty only when the executable
  // itself cannot be found.
  std::filesystem::path mainBundleURL() override;

  // X-Bundle-Identifier of the manifest at `bundleURL`.
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundleURL) override;

  // Whether a process of the current real user, not a zombie, runs an
  // executable whose nearest enclosing bundle has this identifier. The
  // command line is never consulted. Asked, cheapest first:
  //  1. the processes this workspace launched and has not seen exit (by
  //     pidfd, so a recycled pid is never mistaken for them);
  //  2. with a user manager: the units of the application in app.slice
  //     (launcherIsAppUnitOf: the scopes this workspace creates and those a
  //     desktop shell creates), their processes checked by the rule above.
  //     One directory listing, whatever the number of processes; a copy
  //     started outside any such unit (say, from a terminal) is not seen;
  //  3. without one: a pass over /proc, one readlink per process; processes
  //     of other users cannot be read by an unprivileged caller and the
  //     real-uid check keeps root from counting them.
  bool hasRunningApplication(std::string_view bundleIdentifier) override;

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
  // executable, else the failure of posix_spawn (EACCES, ENOEXEC, ...).
  // Every started process is reaped by a thread waiting on that process
  // alone.
  void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                       OpenCompletion completion) override;

  // The keys of the first [Desktop Entry] group of a manifest's text.
  static LauncherBundleManifest parseManifest(std::string_view text);
  // The manifest of the bundle at `bundleURL`; no value when it is missing,
  // not a regular file, unreadable or implausibly large.
  static std::optional<LauncherBundleManifest> readManifest(const std::filesystem::path& bundleURL);

 private:
  struct Launches;

  std::optional<bool> runsInAppSlice(std::string_view bundleIdentifier);
  bool runsAnywhere(std::string_view bundleIdentifier);

  Options options_;
  std::shared_ptr<Launches> launches_;
  // The process the last scan found running the application, looked at
  // first by the next one (the main thread's alone, like the scan).
  std::string lastFoundProcess_;
};
