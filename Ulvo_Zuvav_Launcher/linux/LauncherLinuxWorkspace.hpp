#pragma once

#include <filesystem>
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

  // `executablePath` stands for the running program's executable when
  // mainBundleURL looks for its own bundle; empty means /proc/self/exe.
  explicit LauncherLinuxWorkspace(std::filesystem::path executablePath = {});
  // Launches still running are not waited for: their reapers outlive the
  // workspace.
  ~LauncherLinuxWorkspace() override;

  LauncherLinuxWorkspace(const LauncherLinuxWorkspace&) = delete;
  LauncherLinuxWorkspace& operator=(const LauncherLinuxWorkspace&) = delete;

  // The nearest enclosing bundle of the executable (symbolic links resolved),
  // or its directory for a bare executable. Empty only when the executable
  // itself cannot be found.
  std::filesystem::path mainBundleURL() override;

  // X-Bundle-Identifier of the manifest at `bundleURL`.
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundleURL) override;

  // Whether a process of the current real user, not a zombie, runs an
  // executable whose nearest enclosing bundle has this identifier. The
  // command line is never consulted. Processes of other users are invisible
  // to an unprivileged caller anyway; the real-uid check keeps root from
  // counting them. One pass over /proc, each directory's manifest read at
  // most once.
  bool hasRunningApplication(std::string_view bundleIdentifier) override;

  // Starts the manifest's executable as a new process: argv[0] is the
  // executable's path and there are no other arguments; a new session; the
  // standard streams on /dev/null and no other descriptor inherited; signal
  // mask empty and every disposition at its default; the working directory
  // `/`; the environment inherited except DESKTOP_STARTUP_ID and
  // XDG_ACTIVATION_TOKEN, so the application is never handed a startup
  // notification or activation token and cannot take the focus. Neither
  // `activates` nor `addsToRecentItems` is acted on: nothing is ever activated
  // and there is no recent-items list to add to.
  //
  // While a process this workspace started for the same bundle URL has not
  // exited, no second one is started: the completion reports success at once
  // (or, while that launch is still starting, its outcome).
  //
  // The completion runs once, on a thread of the workspace's own, never inside
  // this call; only when no thread can be started does it run here, with
  // EAGAIN. It gets no value once the process has been started, or an errno
  // value: ENOENT when there is no manifest at `bundleURL` (or no executable
  // at the named path), ENOEXEC when the manifest names no executable, else
  // the failure of posix_spawn (EACCES, ENOEXEC, ...). Every started process
  // is reaped by a thread waiting on that process alone.
  void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                       OpenCompletion completion) override;

  // The keys of the first [Desktop Entry] group of a manifest's text.
  static LauncherBundleManifest parseManifest(std::string_view text);
  // The manifest of the bundle at `bundleURL`; no value when it is missing,
  // not a regular file, unreadable or implausibly large.
  static std::optional<LauncherBundleManifest> readManifest(const std::filesystem::path& bundleURL);

 private:
  struct Launches;

  std::filesystem::path executablePath_;
  std::shared_ptr<Launches> launches_;
};
