#pragma once

// What the reliability tests share: their scale (short in CI, long behind
// scripts/stress.sh), the figures they print, what /proc says about a
// process, identifiers that carry a sequence number, a second local user,
// and the real launcher from the bundle in a private home.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"
#include "launcher/support/Xvfb.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "tools/support/ChildProcess.hpp"

namespace reliability {

// ULVO_ZUVAV_RELIABILITY_LONG=1 selects the long counts.
bool isLongRun();
std::size_t scaled(std::size_t shortCount, std::size_t longCount);

// One line "[figures] <test>: name=value ..." on standard output, which
// scripts/stress.sh collects, and the same as test properties.
void reportFigures(std::string_view test, const std::vector<std::pair<std::string, std::string>>& figures);

// --- /proc -------------------------------------------------------------------

struct Memory {
  std::uint64_t residentKiB = 0;  // VmRSS
  std::uint64_t peakKiB = 0;      // VmHWM
};
std::optional<Memory> memoryOf(pid_t pid);
// Bytes the process has read through read(2) and its kin (rchar): a file a
// process never read cannot show up here, whatever the process believes.
std::optional<std::uint64_t> bytesReadBy(pid_t pid);
// User and system time of the whole process, in clock ticks.
std::optional<std::uint64_t> cpuTicksOf(pid_t pid);
// Waits until the process uses no processor time across several samples:
// it has worked off whatever it was given and sleeps in its loop. False when
// the safety net ran out first (a process that spins).
bool waitUntilIdle(pid_t pid, std::chrono::seconds safetyNet = std::chrono::seconds(60));

// --- identifiers ---------------------------------------------------------------

// An identifier whose text sorts like (run, sequence): a message can say
// which one it is, and in what order it was enqueued.
UlvoZuvavUUID sequencedIdentifier(std::uint64_t run, std::uint64_t sequence);
std::uint64_t sequenceOf(const UlvoZuvavUUID& identifier);
std::uint64_t runOf(const UlvoZuvavUUID& identifier);
std::uint64_t freshRun();

// --- a second local user -------------------------------------------------------

inline constexpr uid_t kOtherUser = 65534;  // nobody
bool isRoot();
// Runs `body` in a forked child that has become uid and gid 65534 with no
// supplementary groups. The body answers with the failures it saw, empty
// when all went as expected; so does this, adding any failure to switch or
// a child that died.
std::string asOtherUser(const std::function<std::string()>& body);

// --- the real launcher ---------------------------------------------------------

// The assembled bundle copied under an identifier of its own, a private home,
// runtime and temporary directory, and a private X server. The launcher and
// the tool run as `user`: the test's own user, or uid 65534 when the test
// runs as root and asks for an unprivileged launcher (through setpriv), so a
// file the launcher may not read can exist.
class LauncherSandbox {
 public:
  enum class User { self, unprivilegedWhenRoot };

  explicit LauncherSandbox(User user = User::self);
  ~LauncherSandbox();
  LauncherSandbox(const LauncherSandbox&) = delete;
  LauncherSandbox& operator=(const LauncherSandbox&) = delete;

  // Empty when the sandbox is ready, else what failed.
  const std::string& failure() const { return failure_; }

  uid_t launcherUser() const { return uid_; }
  const std::filesystem::path& work() const { return work_.path(); }
  std::filesystem::path home() const { return bundle_->home(); }
  std::filesystem::path runtimeDirectory() const { return runtime_; }
  std::filesystem::path container() const;
  std::filesystem::path storeRoot() const { return container() / "UlvoZuvavControl"; }
  std::filesystem::path queue(UlvoZuvavControlDirection direction) const;
  std::filesystem::path notificationDirectory() const { return runtime_ / "ulvo-zuvav-notify"; }

  // Replaces a variable of the environment the launcher and the tool get
  // (before the launcher starts).
  void setEnvironment(const std::string& name, const std::string& value);
  std::vector<std::string> environment() const;

  // Makes the store's tree as the launcher would, owned by its user, so
  // entries can be planted before it starts.
  void makeStore() const;
  // Hands a path the test made to the launcher's user.
  void giveToLauncherUser(const std::filesystem::path& path) const;

  void startLauncher();
  toolsupport::ChildProcess& launcher() { return *launcher_; }
  bool hasLauncher() const { return launcher_.has_value(); }
  bool logged(std::string_view text, std::chrono::seconds safetyNet = std::chrono::seconds(30)) {
    return launcher_->waitForError(text, safetyNet);
  }
  toolsupport::ChildOutcome finishLauncher();

  // Ends, by pid, the main applications the launcher started from this
  // sandbox's bundle (they run in sessions of their own), and returns once
  // they are gone, so the queue reader each was is free again.
  void endMainApplications() const { bundle_->endMainApplications(); }

  // Runs ulvo-zuvav-control with `arguments` as the launcher's user.
  toolsupport::ChildOutcome tool(const std::vector<std::string>& arguments) const;

  // The launcher program in this sandbox's bundle.
  std::filesystem::path launcherProgram() const;
  // Another launcher of the same user beside launcher(), started the same
  // way; with `openFileLimit`, under that RLIMIT_NOFILE, set by prlimit(1)
  // in the child before the launcher is executed.
  std::unique_ptr<toolsupport::ChildProcess> spawnLauncher(std::optional<unsigned> openFileLimit = std::nullopt) const;
  // ulvo-zuvav-control with `arguments` as the launcher's user, running
  // beside the test (a `watch` standing in for the main application).
  std::unique_ptr<toolsupport::ChildProcess> spawnTool(const std::vector<std::string>& arguments) const;

 private:
  std::pair<std::filesystem::path, std::vector<std::string>> asLauncherUser(
      const std::filesystem::path& program, const std::vector<std::string>& arguments) const;

  testsupport::TemporaryDirectory work_;
  uid_t uid_;
  std::optional<launchersandbox::LauncherBundleSandbox> bundle_;
  std::filesystem::path runtime_;
  std::vector<std::pair<std::string, std::string>> overrides_;
  std::optional<Xvfb> xvfb_;
  std::optional<toolsupport::ChildProcess> launcher_;
  std::string failure_;
};

int countOccurrences(std::string_view text, std::string_view what);

}  // namespace reliability
