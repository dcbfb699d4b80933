/*
 * Starts and stops the processes a Wayland hot-key test needs, each in its own directory: a
 * private or stock dbus-daemon, KWin with the KDE portal back end and xdg-desktop-portal, or a
 * headless sway. Process::spawn forks and execs with a given environment, appends stdout and
 * stderr to a log, and can switch to another user; stop and wait reap through pidfd-based waiting.
 * Readiness is waited for on events rather than by sleeping: inotify for files and sockets,
 * NameOwnerChanged for bus names, and a swaymsg round trip for sway's IPC. Session classes build
 * client environments through environmentWith so that helper programs reach the right display and
 * bus.
 */
#include "wayland/support/WaylandSessions.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/LauncherBundleSandbox.hpp"

// The process environment, which environmentWith copies.
extern char** environ;

namespace wayland_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative timeout would make poll wait without limit.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for a child's exit through a pidfd: no polling loop.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds safetyNet) {
  // A pidfd becomes readable when the child exits. If pidfd_open fails, the poll is skipped and a
  // single non-blocking waitpid decides.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(safetyNet.count()));
    ::close(pidfd);
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  // nullopt means the child is still running, or is not a child of this process.
  if (reaped != pid) return std::nullopt;
  // Returns the exit code, or 128 plus the signal number; a child killed by SIGTERM (15) gives
  // 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::filesystem::path kFakeKey = ULVO_ZUVAV_BINARY_DIR "/tests/kwin-fake-key";

}  // namespace

std::expected<Process, std::string> Process::spawn(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const std::filesystem::path& log, std::optional<uid_t> user) {
  // argv and environment pointer arrays are built before fork, so the child only reads memory
  // prepared beforehand.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  // Opened for append with O_CLOEXEC; dup2 onto 1 and 2 gives descriptors without that flag, so
  // only those copies reach the exec'd program.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return std::unexpected("cannot open " + log.string());
  if (user) (void)::fchown(logFd, *user, *user);
  // Captured before fork so the child can detect that the parent died before prctl took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PDEATHSIG covers a parent that dies later; this check covers one that died between fork and
    // prctl, because the child has then been reparented.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // Supplementary groups are dropped and the gid is set before the uid, because after setuid the
    // other two would fail. Exit code 126 marks a failed switch, and 127 a failed exec.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(logFd);
  return Process(pid);
}

// Stops the child this object already holds first, so that it is not left running and unreaped.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Sends SIGTERM and waits 5 s, then SIGKILL with 20 s more. pid_ is cleared either way, and a
// non-positive pid does nothing.
void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitForExit(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    (void)waitForExit(pid_, 20s);
  }
  pid_ = -1;
}

// On timeout the child is stopped through stop(), so it is reaped before nullopt is returned.
std::optional<int> Process::wait(std::chrono::milliseconds safetyNet) {
  if (pid_ <= 0) return std::nullopt;
  auto status = waitForExit(pid_, safetyNet);
  if (!status) {
    stop();
    return std::nullopt;
  }
  pid_ = -1;
  return status;
}

std::optional<int> runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::filesystem::path& log, std::optional<uid_t> user,
                            std::chrono::milliseconds safetyNet) {
  auto process = Process::spawn(argv, environment, log, user);
  if (!process) return std::nullopt;
  return process->wait(safetyNet);
}

// Copies the current environment without the names in changes, then adds the non-empty changes. An
// empty value therefore removes a variable: {"DISPLAY", ""} drops DISPLAY.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!changes.contains(name)) out.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// The parent directory is watched before existence is checked, so a creation in between still
// produces an event. If the watch fails, only an immediate check counts. Events are drained and
// existence is rechecked at each wake.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds safetyNet) {
  const auto deadline = Clock::now() + safetyNet;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched =
      ::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) >= 0;
  bool exists = std::filesystem::exists(path);
  while (watched && !exists && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout or poll error ends the wait; existence is checked once more after the loop.
    if (::poll(&entry, 1, remainingMilliseconds(deadline)) <= 0) break;
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    exists = std::filesystem::exists(path);
  }
  ::close(fd);
  return exists || std::filesystem::exists(path);
}

// Counts non-overlapping matches: "aa" in "aaaa" counts 2. A missing file reads as empty and gives
// 0.
int countOccurrences(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int count = 0;
  for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++count;
  return count;
}

// Waits for the file to exist, then rereads the whole file after each modify or close-write event.
// The deadline is fixed before the path wait, so both waits share one safety net.
bool waitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds safetyNet) {
  const auto deadline = Clock::now() + safetyNet;
  if (!waitForPath(file, safetyNet)) return false;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched = ::inotify_add_watch(fd, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
  auto contains = [&] {
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
  };
  bool found = contains();
  while (watched && !found && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, remainingMilliseconds(deadline)) <= 0) break;
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    found = contains();
  }
  ::close(fd);
  return found || contains();
}

// hasOwner true waits until the name has an owner, and false until it has none. owned starts
// opposite to the goal, so a failed NameHasOwner query keeps the loop waiting for a signal.
bool waitForBusName(const std::string& address, const std::string& name, bool hasOwner,
                    std::chrono::milliseconds safetyNet) {
  const auto deadline = Clock::now() + safetyNet;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  bool owned = !hasOwner;
  // Subscribed before asking, so a change in between is not missed.
  struct Watch {
    const std::string* name;
    bool* owned;
  } watch{&name, &owned};
  if (r >= 0) {
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
    r = sd_bus_add_match(
        bus, nullptr, rule.c_str(),
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          auto* w = static_cast<Watch*>(userdata);
          const char* changed = nullptr;
          const char* oldOwner = nullptr;
          const char* newOwner = nullptr;
          // An empty new owner means the name was released.
          if (sd_bus_message_read(m, "sss", &changed, &oldOwner, &newOwner) >= 0 && *w->name == changed) {
            *w->owned = newOwner[0] != '\0';
          }
          return 0;
        },
        &watch);
  }
  if (r >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0) {
      int has = 0;
      if (sd_bus_message_read(reply, "b", &has) >= 0) owned = has != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  while (r >= 0 && owned != hasOwner && Clock::now() < deadline) {
    r = sd_bus_process(bus, nullptr);
    if (r > 0) continue;
    if (r < 0) break;
    // The remaining time is converted from milliseconds to the microseconds sd_bus_wait takes.
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(remainingMilliseconds(deadline)) * 1000);
  }
  sd_bus_flush_close_unref(bus);
  return owned == hasOwner;
}

// --- PrivateBus ----------------------------------------------------------------

std::expected<PrivateBus, std::string> PrivateBus::start(const std::filesystem::path& directory,
                                                         std::optional<uid_t> user) {
  // Writes a session-type configuration that listens on directory/bus with EXTERNAL
  // authentication. Its default policy allows any destination, any eavesdropping and owning any
  // name.
  const auto socket = directory / "bus";
  const auto config = directory / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
  }
  PrivateBus bus;
  // The daemon prints its address once it listens.
  const auto log = directory / "dbus-daemon.log";
  // Runs as user when one is given; the log is handed to that user by Process::spawn.
  auto daemon = Process::spawn(
      {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
      environmentWith({}), log, user);
  if (!daemon) return std::unexpected(daemon.error());
  bus.daemon_ = std::move(*daemon);
  bus.address_ = "unix:path=" + socket.string();
  // The address appears in the log once the daemon listens.
  if (!waitForText(log, bus.address_)) return std::unexpected("dbus-daemon does not listen");
  return bus;
}

// --- KdeSession ------------------------------------------------------------------

std::optional<std::string> missingKdeParts() {
  // Returns a message for the first missing program, or nullopt when all of them and the fake-key
  // helper exist.
  for (const char* path : {"/usr/bin/kwin_wayland", "/usr/libexec/xdg-desktop-portal",
                           "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde", "/usr/bin/dbus-daemon"}) {
    if (!std::filesystem::exists(path)) return std::string(path) + " is not installed (scripts/setup.sh)";
  }
  if (!std::filesystem::exists(kFakeKey)) return "kwin-fake-key was not built";
  return std::nullopt;
}

// Order matters: the private runtime directory and the bus inside it come first; then KWin, waited
// on for its socket and for kglobalaccel on the bus; then the KDE back end; and the portal last,
// because it looks for the back end on startup.
std::expected<KdeSession, std::string> KdeSession::start(const std::filesystem::path& directory) {
  KdeSession session;
  session.directory_ = directory;
  session.runtime_ = directory / "run";
  std::filesystem::create_directories(session.runtime_);
  std::filesystem::create_directories(directory / "home");
  ::chmod(session.runtime_.c_str(), 0700);
  auto bus = PrivateBus::start(session.runtime_);
  if (!bus) return std::unexpected(bus.error());
  session.bus_ = std::move(*bus);

  // The installed binary carries a file capability a container cannot grant
  // (exec fails with EPERM); a plain copy has none.
  const auto kwin = directory / "kwin_wayland";
  std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin);
  // KWin runs with its virtual back end; emptying WAYLAND_DISPLAY and DISPLAY removes the ones
  // clientEnvironment would set, so KWin does not try to connect to a display itself.
  auto started = Process::spawn({kwin.string(), "--virtual", "--no-lockscreen", "--socket", session.waylandDisplay()},
                                session.clientEnvironment({{"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                                                           {"WAYLAND_DISPLAY", ""},
                                                           {"DISPLAY", ""}}),
                                directory / "kwin.log");
  if (!started) return std::unexpected(started.error());
  session.kwin_ = std::move(*started);
  if (!waitForPath(session.runtime_ / session.waylandDisplay())) return std::unexpected("KWin made no socket");
  if (!waitForBusName(session.busAddress(), "org.kde.kglobalaccel")) {
    return std::unexpected("KWin's global shortcuts did not come up");
  }

  started = Process::spawn({"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"}, session.clientEnvironment(),
                           directory / "xdg-desktop-portal-kde.log");
  if (!started) return std::unexpected(started.error());
  session.portalBackEnd_ = std::move(*started);
  if (!waitForBusName(session.busAddress(), "org.freedesktop.impl.portal.desktop.kde")) {
    return std::unexpected("the KDE portal back end did not come up");
  }
  if (!session.startPortal()) return std::unexpected("the portal did not come up");
  return session;
}

KdeSession::~KdeSession() {
  // Clients first, the compositor and the bus last.
  portal_.stop();
  portalBackEnd_.stop();
  kwin_.stop();
}

// Starts from the session's fixed variables; entries in more override them by name, and an empty
// value removes the variable.
std::vector<std::string> KdeSession::clientEnvironment(const std::map<std::string, std::string>& more) const {
  std::map<std::string, std::string> changes{{"XDG_RUNTIME_DIR", runtime_.string()},
                                             {"HOME", (directory_ / "home").string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                             {"WAYLAND_DISPLAY", waylandDisplay()},
                                             {"QT_QPA_PLATFORM", "offscreen"},
                                             {"XDG_CURRENT_DESKTOP", "KDE"},
                                             {"XDG_DESKTOP_PORTAL_DIR", "/usr/share/xdg-desktop-portal/portals"},
                                             {"SWAYSOCK", ""},
                                             {"DISPLAY", ""}};
  for (const auto& [name, value] : more) changes[name] = value;
  return environmentWith(changes);
}

// Each chord becomes one argument of key codes joined by "+": {{125, 42, 57}} gives "125+42+57".
// Only exit code 0 counts; a run with no exit status also gives false.
bool KdeSession::press(const std::vector<std::vector<int>>& chords) {
  std::vector<std::string> argv{kFakeKey.string()};
  for (const auto& chord : chords) {
    std::string text;
    for (int key : chord) text += (text.empty() ? "" : "+") + std::to_string(key);
    argv.push_back(text);
  }
  return runToEnd(argv, clientEnvironment(), directory_ / "kwin-fake-key.log") == 0;
}

// Waits until the portal name has no owner, so that a later start does not see the old process
// still holding it.
bool KdeSession::stopPortal() {
  portal_.stop();
  return waitForBusName(busAddress(), "org.freedesktop.portal.Desktop", false);
}

bool KdeSession::startPortal() {
  auto started = Process::spawn({"/usr/libexec/xdg-desktop-portal"}, clientEnvironment(),
                                directory_ / "xdg-desktop-portal.log");
  if (!started) return false;
  portal_ = std::move(*started);
  return waitForBusName(busAddress(), "org.freedesktop.portal.Desktop");
}

bool KdeSession::restartPortal() { return stopPortal() && startPortal(); }

// --- SwaySession -----------------------------------------------------------------

std::optional<std::string> missingSwayParts() {
  for (const char* path : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/wtype"}) {
    if (!std::filesystem::exists(path)) return std::string(path) + " is not installed (scripts/setup.sh)";
  }
  return std::nullopt;
}

std::expected<SwaySession, std::string> SwaySession::start(const std::filesystem::path& directory,
                                                         const std::filesystem::path& config,
                                                         const std::map<std::string, std::string>& environment) {
  SwaySession session;
  session.directory_ = directory;
  session.runtime_ = directory / "run";
  session.home_ = directory / "home";
  session.config_ = config;
  session.environment_ = environment;
  // Creates home and run under directory for kUser, since sway and the tools run as that user.
  launchersandbox::makeHomeAndRuntimeFor(kUser, directory);
  if (session.config_.empty()) {
    // What sway's stock configuration binds on the chords the launcher wants,
    // and nothing else: no bar, no background programs.
    session.config_ = directory / "sway.config";
    std::ofstream(session.config_) << "set $mod Mod4\n"
                                      "bindsym $mod+Shift+space floating toggle\n"
                                      "bindsym $mod+space focus mode_toggle\n"
                                      "bindsym $mod+Return exec true\n"
                                      "xwayland disable\n";
  }
  if (!session.startSway()) return std::unexpected("sway did not come up; see " + (directory / "sway.log").string());
  return session;
}

bool SwaySession::startSway() {
  // Incremented on every start, including restarts.
  ++generation_;
  std::map<std::string, std::string> environment{{"XDG_RUNTIME_DIR", runtime_.string()},
                                                 {"HOME", home_.string()},
                                                 {"WLR_BACKENDS", "headless"},
                                                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                 {"WLR_RENDERER", "pixman"},
                                                 {"WAYLAND_DISPLAY", ""},
                                                 {"DISPLAY", ""},
                                                 {"SWAYSOCK", ""},
                                                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
  // The caller's variables override the fixed headless settings, by name.
  for (const auto& [name, value] : environment_) environment[name] = value;
  auto started = Process::spawn({"/usr/bin/sway", "--config", config_.string()}, environmentWith(environment),
                                directory_ / "sway.log", kUser);
  if (!started) return false;
  sway_ = std::move(*started);
  // sway names its socket after the user and its own pid.
  socket_ = runtime_ / ("sway-ipc." + std::to_string(kUser) + "." + std::to_string(sway_.pid()) + ".sock");
  if (!waitForPath(socket_)) return false;
  // The display socket comes before the IPC socket; a round trip proves IPC.
  // The socket's name appears at bind, a moment before sway listens on it,
  // so a first refusal on a busy machine is asked again while sway lives
  // (each try is a swaymsg run, so the loop paces itself).
  const auto deadline = Clock::now() + 10s;
  // Retries swaymsg until it succeeds; it fails after 10 s or once sway has exited.
  while (swaymsg({"-t", "get_version"}) != 0) {
    if (Clock::now() > deadline) return false;
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT only peeks at the exit without reaping it, so Process::stop can still reap sway. A
    // non-zero si_pid means sway has exited.
    if (::waitid(P_PID, static_cast<id_t>(sway_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      return false;
    }
  }
  // The display is the wayland-* entry in the runtime directory that is not a lock file. If there
  // are several, the last one in iteration order wins.
  for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = name;
  }
  return !display_.empty();
}

SwaySession::~SwaySession() { sway_.stop(); }

std::vector<std::string> SwaySession::clientEnvironment(const std::map<std::string, std::string>& more) const {
  std::map<std::string, std::string> changes{{"XDG_RUNTIME_DIR", runtime_.string()},
                                             {"HOME", home_.string()},
                                             {"WAYLAND_DISPLAY", display_},
                                             {"SWAYSOCK", socket_.string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                                             {"DISPLAY", ""}};
  for (const auto& [name, value] : more) changes[name] = value;
  return environmentWith(changes);
}

bool SwaySession::press(const std::vector<std::string>& modifiers, const std::string& key, int times) {
  std::vector<std::string> argv{"/usr/bin/wtype"};
  // Each repetition presses the modifiers, taps the key and releases the modifiers: {"logo"},
  // "space" and times 2 give -M logo -k space -m logo, twice.
  for (int i = 0; i < times; ++i) {
    for (const auto& modifier : modifiers) argv.insert(argv.end(), {"-M", modifier});
    argv.insert(argv.end(), {"-k", key});
    for (const auto& modifier : modifiers) argv.insert(argv.end(), {"-m", modifier});
  }
  return runToEnd(argv, clientEnvironment(), directory_ / "wtype.log", kUser) == 0;
}

// Points swaymsg at this sway's IPC socket explicitly, whatever SWAYSOCK says.
std::optional<int> SwaySession::swaymsg(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/swaymsg", "-s", socket_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runToEnd(argv, clientEnvironment(), directory_ / "swaymsg.log", kUser);
}

// The old socket is removed so that the runtime directory holds only the new sway's socket, whose
// name carries its new pid.
bool SwaySession::restart() {
  sway_.stop();
  std::filesystem::remove(socket_);
  return startSway();
}

}  // namespace wayland_test
