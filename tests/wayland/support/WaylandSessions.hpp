#pragma once

// Real Wayland desktops for tests, each private to one test: a KDE Plasma
// session (KWin, its global-shortcut daemon, the KDE portal back end and the
// portal front end on a private D-Bus daemon) and a headless sway session
// run as an unprivileged user. Key presses go in through the compositor's own
// input paths: KWin's fake-input protocol, and sway's virtual keyboard (wtype).
//
// Every process is a real child with its output in a log file of the
// session's directory (kept for a failing test to show), waited for on its
// socket or bus name, and ended by its pid; a safety net bounds every wait.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wayland_test {

using namespace std::chrono_literals;

// A child process. Dies with the test process (parent-death signal).
class Process {
 public:
  Process() = default;
  // `user`: run as that uid/gid (from root) instead of ours.
  static std::expected<Process, std::string> spawn(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const std::filesystem::path& log,
                                                   std::optional<uid_t> user = std::nullopt);
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  bool isRunning() const { return pid_ > 0; }
  // SIGTERM, a bounded wait for the exit, then SIGKILL; reaps. Idempotent.
  void stop();
  // Waits for the exit (bounded); the status, or none when it had to be killed.
  std::optional<int> wait(std::chrono::milliseconds safetyNet = 20s);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs a program to its end under a safety net; its exit status, or none.
std::optional<int> runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::filesystem::path& log, std::optional<uid_t> user = std::nullopt,
                            std::chrono::milliseconds safetyNet = 20s);

// This process's environment with variables replaced, added, or (empty
// value) removed.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);

// Waits until `path` exists (inotify on its directory).
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds safetyNet = 20s);
// Waits until `file` holds `text` (inotify on the file).
bool waitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds safetyNet = 20s);
// How many times `file` holds `text` now (0 when it cannot be read).
int countOccurrences(const std::filesystem::path& file, std::string_view text);
// Waits until `name` has an owner on the bus at `address` (NameOwnerChanged),
// or, with `hasOwner` false, until it has none.
bool waitForBusName(const std::string& address, const std::string& name, bool hasOwner = true,
                    std::chrono::milliseconds safetyNet = 20s);

// A dbus-daemon of its own, with no service activation: nothing starts on
// the bus except what the test starts.
class PrivateBus {
 public:
  static std::expected<PrivateBus, std::string> start(const std::filesystem::path& directory,
                                                      std::optional<uid_t> user = std::nullopt);
  const std::string& address() const { return address_; }

 private:
  Process daemon_;
  std::string address_;
};

// Evdev key codes.
inline constexpr int kKeyLeftMeta = 125;
inline constexpr int kKeyLeftShift = 42;
inline constexpr int kKeyLeftAlt = 56;
inline constexpr int kKeySpace = 57;

// KWin (virtual back end) + KDE portal back end + portal front end.
class KdeSession {
 public:
  // Starts the whole stack in `directory` (which must exist): bus, KWin, then
  // the portal back end, then the front end (a front end whose back end is
  // missing drops the back end's interfaces for good).
  static std::expected<KdeSession, std::string> start(const std::filesystem::path& directory);
  KdeSession(KdeSession&&) = default;
  KdeSession& operator=(KdeSession&&) = default;
  ~KdeSession();

  const std::string& busAddress() const { return bus_.address(); }
  std::string waylandDisplay() const { return "wayland-test"; }
  const std::filesystem::path& runtimeDirectory() const { return runtime_; }
  // The environment a client of this desktop sees.
  std::vector<std::string> clientEnvironment(const std::map<std::string, std::string>& more = {}) const;

  // Presses chords (evdev codes, each chord down then up) through KWin's
  // fake input; returns once KWin has taken them.
  bool press(const std::vector<std::vector<int>>& chords);
  // Ends the portal front end and starts it again.
  bool restartPortal();
  bool stopPortal();
  bool startPortal();

 private:
  KdeSession() = default;
  std::filesystem::path directory_;
  std::filesystem::path runtime_;
  PrivateBus bus_;
  Process kwin_;
  Process portalBackEnd_;
  Process portal_;
};

// sway, headless, as an unprivileged user (sway refuses root).
class SwaySession {
 public:
  // `directory` must exist; the session's home and runtime directory go
  // below it, owned by the user. `config`: sway's configuration, readable by
  // the user (none: a minimal one with sway's stock bindings on the chords
  // the launcher wants); `environment`: more for sway and what it starts.
  static std::expected<SwaySession, std::string> start(const std::filesystem::path& directory,
                                                       const std::filesystem::path& config = {},
                                                       const std::map<std::string, std::string>& environment = {});
  SwaySession(SwaySession&&) = default;
  SwaySession& operator=(SwaySession&&) = default;
  ~SwaySession();

  static constexpr uid_t kUser = 65534;  // nobody

  const std::filesystem::path& socketPath() const { return socket_; }
  const std::filesystem::path& runtimeDirectory() const { return runtime_; }
  const std::filesystem::path& home() const { return home_; }
  const std::string& waylandDisplay() const { return display_; }
  std::vector<std::string> clientEnvironment(const std::map<std::string, std::string>& more = {}) const;

  // Presses a chord through wtype: modifiers ("logo", "shift", "alt") held
  // around one key ("space"), repeated `times`.
  bool press(const std::vector<std::string>& modifiers, const std::string& key, int times = 1);
  // swaymsg as the session's user; its exit status.
  std::optional<int> swaymsg(const std::vector<std::string>& arguments);
  // Ends sway (and with it the socket) and starts it again on a new socket.
  bool restart();

 private:
  SwaySession() = default;
  bool startSway();
  std::filesystem::path directory_;
  std::filesystem::path runtime_;
  std::filesystem::path home_;
  std::filesystem::path socket_;
  std::filesystem::path config_;
  std::map<std::string, std::string> environment_;
  std::string display_;
  int generation_ = 0;
  Process sway_;
};

// The test's KWin fake-input injector and the real compositors' programs are
// there (false: skip with this reason).
std::optional<std::string> missingKdeParts();
std::optional<std::string> missingSwayParts();

}  // namespace wayland_test
