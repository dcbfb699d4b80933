#pragma once

// What every test of the real launcher sets up first: a copy of the assembled
// bundle under an identifier of its own, a home and a runtime directory, the
// environment that points the launcher and the tool at them, and the
// launcher's path in the bundle. Also ends the main applications a test's
// presses started from its copy.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace launchersandbox {

// The bundle the build assembles, and the programs in and beside it.
inline const std::filesystem::path kBuiltBundle = ULVO_ZUVAV_BINARY_DIR "/bundle/Ulvo Zuvav.app";
inline const std::filesystem::path kLauncherInBundle =
    "Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher";
inline const std::filesystem::path kTool = ULVO_ZUVAV_BINARY_DIR "/tools/ulvo-zuvav-control";

// The product's store under `home`, where the demo main application keeps
// its log.
std::filesystem::path storeIn(const std::filesystem::path& home);

// The pids of the processes whose command line names `path`.
std::vector<pid_t> processesNaming(const std::filesystem::path& path);
// Sends SIGKILL to `pid` and returns once it is gone (a safety net of 20 s).
void killAndWait(pid_t pid);
// Ends, by pid, every process whose command line names `path` (the demo main
// application a launcher started in a session of its own), and returns once
// they are gone: until then the application still holds its queue.
void killProcessesOf(const std::filesystem::path& path);

// "home" and "run" (mode 0700) in `directory`, owned by `owner`, with
// `directory` opened to all (0755) so that `owner` reaches them: what a
// desktop session or a user manager run as another user starts from.
void makeHomeAndRuntimeFor(uid_t owner, const std::filesystem::path& directory);

class LauncherBundleSandbox {
 public:
  // Where the home and the runtime directory come from: made here, or
  // brought by a desktop session (which makes its own in the same folder).
  enum class Home { own, session };

  // In `work`: the built bundle copied under its identifier followed by
  // `identifierSuffix` (the running check goes by identifier, so tests side
  // by side must not see each other's main application) and, with
  // Home::own, "home" and "run" (mode 0700).
  LauncherBundleSandbox(const std::filesystem::path& work, const std::string& identifierSuffix,
                        Home home = Home::own);

  // Empty when the sandbox is ready, else what failed.
  const std::string& failure() const { return failure_; }

  const std::filesystem::path& bundle() const { return bundle_; }
  std::filesystem::path launcherProgram() const { return bundle_ / kLauncherInBundle; }
  // Where the bundle's main application lives: what names a process as one
  // this sandbox's launcher started.
  std::filesystem::path mainApplicationDirectory() const { return bundle_ / "Contents/Linux"; }

  // Ends every main application started from this copy of the bundle and
  // returns once they are gone; nothing when the copy failed.
  void endMainApplications() const;

  std::filesystem::path home() const { return work_ / "home"; }
  std::filesystem::path runtimeDirectory() const { return work_ / "run"; }
  std::filesystem::path store() const { return storeIn(home()); }

  // This process's environment with HOME and XDG_RUNTIME_DIR pointing here,
  // JOURNAL_STREAM empty (the launcher logs to its standard error, which the
  // test reads), and then `overrides`.
  std::vector<std::string> environment(const std::map<std::string, std::string>& overrides = {}) const;

 private:
  std::filesystem::path work_;
  std::filesystem::path bundle_;
  std::string failure_;
};

}  // namespace launchersandbox
