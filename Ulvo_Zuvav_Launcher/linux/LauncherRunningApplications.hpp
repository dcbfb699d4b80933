#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

// Which process of the user runs an application with a given bundle
// identifier.
//
// A process runs the application when its real user is the current real
// user, it is not a zombie, and its executable image (/proc/PID/exe) lies in
// a bundle (the nearest enclosing one, LauncherBundleManifest.hpp) with that
// identifier. Any copy of the application on disk counts. The command line
// is never consulted, so a script is seen as running only once it has exec'd
// a program inside the bundle: the interpreter itself lives outside it.
//
// Every member runs on the caller's thread and touches only /proc, the
// cgroup file system and the bundles' manifests.
class LauncherRunningApplications {
 public:
  struct Options {
    // The user manager's app.slice directory; no value: no user manager.
    std::optional<std::filesystem::path> appSlice;
    // Where inAllProcesses lists processes.
    std::filesystem::path processRoot = "/proc";
  };

  explicit LauncherRunningApplications(Options options)
      : options_(std::move(options)), processRoot_(options_.processRoot), procRoot_("/proc") {}

  // The user manager's app.slice in the cgroup v2 hierarchy: under the
  // manager this process runs in, else at the standard place for the real
  // user; no value without a cgroup v2 hierarchy.
  static std::optional<std::filesystem::path> discoverAppSlice();

  const Options& options() const { return options_; }

  // Process `pid` (under /proc) when it runs the application. The caller
  // makes sure the pid still names the process it means (a pidfd it holds
  // says the process lives).
  std::optional<LauncherRunningApplication> process(pid_t pid, std::string_view identifier);

  // A process of the application's own units in app.slice (the scopes the
  // launcher creates and those a desktop shell creates, launcherIsAppUnitOf):
  // one directory listing, whatever the number of processes. Finding none
  // proves nothing: a copy started from a shell, a terminal's scope or a
  // desktop launcher's scope under another name lives elsewhere.
  std::optional<LauncherRunningApplication> inApplicationUnits(std::string_view identifier);

  // The one answer that may say "not running": every process under
  // processRoot is looked at, the one found last time first.
  std::optional<LauncherRunningApplication> inAllProcesses(std::string_view identifier);

 private:
  // A directory opened on first use and held from then on: /proc is the
  // same directory for the life of the process, and every press would
  // otherwise open and close it.
  class HeldDirectory {
   public:
    explicit HeldDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    ~HeldDirectory();
    HeldDirectory(HeldDirectory&& other) noexcept;
    HeldDirectory& operator=(HeldDirectory&& other) noexcept;
    // The descriptor, or -1 when it cannot be opened (tried again next time).
    int get();

   private:
    std::filesystem::path path_;
    int fd_ = -1;
  };

  Options options_;
  HeldDirectory processRoot_;
  HeldDirectory procRoot_;
  // The pid (as text) the last full look found running the application.
  std::string lastFoundProcess_;
};
