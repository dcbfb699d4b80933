/*
 * Starts a headless GNOME session for tests and drives it over D-Bus. `start` writes two
 * dbus-daemon configs, then starts a private system bus, a session bus, gnome-shell and
 * gsd-media-keys in that order, all as `kUser`, and waits for each one's address or bus name
 * before starting the next. `stopAll` ends them in reverse and then sweeps /proc for leftover
 * processes that carry the session's runtime directory. `press` sends keys through mutter's
 * RemoteDesktop API. AcceleratorGrabWatch pairs monitored GrabAccelerator(s) calls with their
 * replies by cookie. NotificationServer records notification bodies, but only while `waitForBody`
 * pumps its connection.
 */
#include "gnome/support/GnomeSession.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "linux/LauncherGnomeKeybindings.hpp"
#include "support/LauncherBundleSandbox.hpp"

namespace gnome_test {
namespace {

using Clock = std::chrono::steady_clock;
using wayland_test::Process;
using wayland_test::waitForBusName;
using wayland_test::waitForText;

// `missingGnomeParts` checks these paths. `start` copies the dconf service file into the session's
// private service directory.
constexpr const char* kShell = "/usr/bin/gnome-shell";
constexpr const char* kMediaKeys = "/usr/libexec/gsd-media-keys";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kDconfService = "/usr/share/dbus-1/services/ca.desrt.dconf.service";

// Returns an empty string when the file cannot be read, for example when a /proc entry's process
// has already exited.
std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The `servicedir` element is written only when a directory is given, so the system bus can
// activate nothing.
void writeBusConfig(const std::filesystem::path& file, const char* type, const std::filesystem::path& socket,
                    const std::filesystem::path& serviceDirectory) {
  std::ofstream out(file);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>"
      << type << "</type><listen>unix:path=" << socket.string() << "</listen><auth>EXTERNAL</auth>";
  if (!serviceDirectory.empty()) out << "<servicedir>" << serviceDirectory.string() << "</servicedir>";
  // Any user may connect: the test itself, as root, watches and presses.
  out << "<policy context=\"default\"><allow user=\"*\"/>"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>\n";
  ::chmod(file.c_str(), 0644);
}

// `--print-address=1` sends the address to standard output, which goes to `log`. Finding it there
// is the sign that the socket is listening. On success the running daemon is returned.
std::expected<Process, std::string> startBus(const std::filesystem::path& config, const std::filesystem::path& log,
                                             const std::vector<std::string>& environment,
                                             const std::string& address) {
  auto daemon = Process::spawn({kDbusDaemon, "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                "--print-address=1"},
                               environment, log, GnomeSession::kUser);
  if (!daemon) return std::unexpected(daemon.error());
  // The daemon prints its address once it listens.
  if (!waitForText(log, address)) return std::unexpected("dbus-daemon does not listen; see " + log.string());
  return daemon;
}

// Waits for a process that is not our child to end (pidfd), killing it first.
void endByPid(pid_t pid) {
  // A pidfd lets us wait for the exit of a process that is not our child. If it cannot be opened,
  // for example because the process is already gone, nothing is signalled. The process gets
  // SIGTERM, then up to 5 s, then SIGKILL and up to 5 s more.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  ::kill(pid, SIGTERM);
  pollfd exited{pidfd, POLLIN, 0};
  if (::poll(&exited, 1, 5000) <= 0) {
    ::kill(pid, SIGKILL);
    (void)::poll(&exited, 1, 5000);
  }
  ::close(pidfd);
}

// Uses a hand-built connection on the given address, so neither bus of the test host is involved.
// `bus_client` makes it say Hello and get a unique name. Any failed step frees the connection and
// yields nullptr.
sd_bus* connect(const std::string& address, bool monitor) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0 && monitor) r = sd_bus_set_monitor(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// A monitor connection that sees the messages `rules` match; none when the bus refused.
sd_bus* becomeMonitor(const std::string& address, const std::vector<std::string>& rules) {
  // The rules go as an `as` array, followed by a `u` flags word of 0. The error is freed whatever
  // the outcome. When the call fails, the connection is closed and nullptr returned.
  sd_bus* bus = connect(address, true);
  if (!bus) return nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const auto& rule : rules) {
    if (r >= 0) r = sd_bus_message_append(call, "s", rule.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "u", 0u);
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, nullptr);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// The result is clamped to [0, 60 s] so it fits in an int. A deadline 90 s away gives 60,000,000,
// and one already passed gives 0. Callers loop, so a wait longer than 60 s is simply taken in
// several pieces.
int remainingMicroseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000'000));
}

}  // namespace

// Reports the first missing path in the listed order.
std::optional<std::string> missingGnomeParts() {
  for (const char* path : {kShell, kMediaKeys, kDbusDaemon, kGsettings, kDconfService}) {
    if (!std::filesystem::exists(path)) return std::string(path) + " is not installed (scripts/setup.sh)";
  }
  return std::nullopt;
}

// If any step returns an error, the local `session` is destroyed and its destructor runs
// `stopAll`, which ends the processes already started.
std::expected<GnomeSession, std::string> GnomeSession::start(const std::filesystem::path& directory) {
  GnomeSession session;
  session.directory_ = directory;
  session.runtime_ = directory / "run";
  session.home_ = directory / "home";
  launchersandbox::makeHomeAndRuntimeFor(kUser, directory);
  // The session bus may start dconf's service (every settings write goes through it) and nothing
  // else: no portal answers, as on GNOME 43.
  const auto services = directory / "services";
  // `copy_file` with default options throws if the target already exists, so `directory` must not
  // already hold a services copy.
  std::filesystem::create_directories(services);
  std::filesystem::copy_file(kDconfService, services / "ca.desrt.dconf.service");
  ::chmod(services.c_str(), 0755);
  ::chmod((services / "ca.desrt.dconf.service").c_str(), 0644);

  // Both buses listen in the session's runtime directory, which the user owns.
  const auto systemSocket = session.runtime_ / "system_bus";
  const auto sessionSocket = session.runtime_ / "bus";
  // Both addresses are kept, to be handed to clients through `clientEnvironment`.
  session.systemBusAddress_ = "unix:path=" + systemSocket.string();
  session.sessionBusAddress_ = "unix:path=" + sessionSocket.string();
  writeBusConfig(directory / "system-bus.conf", "system", systemSocket, {});
  writeBusConfig(directory / "session-bus.conf", "session", sessionSocket, services);

  // A login's environment, nothing inherited from the test's: services the bus starts get it too.
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + session.home_.string(),
                                       "XDG_RUNTIME_DIR=" + session.runtime_.string(), "LANG=C.UTF-8",
                                       "DBUS_SYSTEM_BUS_ADDRESS=" + session.systemBusAddress_};
  // The system bus comes first because gnome-shell needs it. The session bus starts with the same
  // environment, which does not yet name itself.
  auto bus = startBus(directory / "system-bus.conf", directory / "system-bus.log", environment,
                      session.systemBusAddress_);
  if (!bus) return std::unexpected(bus.error());
  session.systemBus_ = std::move(*bus);
  bus = startBus(directory / "session-bus.conf", directory / "session-bus.log", environment,
                 session.sessionBusAddress_);
  if (!bus) return std::unexpected(bus.error());
  session.sessionBus_ = std::move(*bus);

  // The session address is added only now, for gnome-shell and the processes after it.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.sessionBusAddress_);
  auto shell = Process::spawn({kShell, "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720"},
                              environment, directory / "gnome-shell.log", kUser);
  if (!shell) return std::unexpected(shell.error());
  session.shell_ = std::move(*shell);
  // `press` depends on RemoteDesktop, and gsd-media-keys needs org.gnome.Shell to grab
  // accelerators, so both names must appear.
  if (!waitForBusName(session.sessionBusAddress_, "org.gnome.Mutter.RemoteDesktop", true, 60s) ||
      !waitForBusName(session.sessionBusAddress_, "org.gnome.Shell", true, 60s)) {
    return std::unexpected("gnome-shell did not come up; see " + (directory / "gnome-shell.log").string());
  }
  // gsd-media-keys and clients are pointed at the display socket name `wayland-0` in the runtime
  // directory.
  environment.push_back("WAYLAND_DISPLAY=wayland-0");
  auto mediaKeys = Process::spawn({kMediaKeys}, environment, directory / "gsd-media-keys.log", kUser);
  if (!mediaKeys) return std::unexpected(mediaKeys.error());
  session.mediaKeys_ = std::move(*mediaKeys);
  if (!waitForBusName(session.sessionBusAddress_, "org.gnome.SettingsDaemon.MediaKeys", true, 30s)) {
    return std::unexpected("gsd-media-keys did not come up; see " + (directory / "gsd-media-keys.log").string());
  }
  return session;
}

// Child processes are stopped before the buses they talk to. The bus-activated processes are found
// only afterwards, through /proc.
void GnomeSession::stopAll() {
  mediaKeys_.stop();
  if (shell_.isRunning()) {
    // gnome-shell 43 ends cleanly on SIGHUP; SIGTERM makes it crash on its way out.
    ::kill(shell_.pid(), SIGHUP);
    (void)shell_.wait(20s);
  }
  sessionBus_.stop();
  systemBus_.stop();
  // Without this check the marker would be just "XDG_RUNTIME_DIR=", which would match any process
  // whose variable is set but empty.
  if (runtime_.empty()) return;
  // What the session bus started (dconf's service) and gnome-shell's helpers carry the session's
  // runtime directory in their environment.
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime_.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Skips /proc entries that are not pids, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = readWhole(entry.path() / "environ");
    std::size_t at = 0;
    bool ours = false;
    // Splits environ at NULs and compares each whole entry with the marker. For
    // "A=1\0XDG_RUNTIME_DIR=/d/run\0" with marker "XDG_RUNTIME_DIR=/d/run": the first pass
    // compares "A=1" and moves `at` to 4, and the second pass matches.
    while (at < environ.size() && !ours) {
      const auto end = environ.find('\0', at);
      ours = environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, marker) == 0;
      at = end == std::string::npos ? environ.size() : end + 1;
    }
    // The name is all digits here, so `stoi` parses it.
    if (ours) endByPid(std::stoi(name));
  }
}

GnomeSession::~GnomeSession() { stopAll(); }

// `more` overrides the defaults by name, and an empty value drops a variable. For example,
// {{"WAYLAND_DISPLAY", ""}} leaves it out. The map orders the output by variable name.
std::vector<std::string> GnomeSession::clientEnvironment(const std::map<std::string, std::string>& more) const {
  std::map<std::string, std::string> variables{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", home_.string()},
                                               {"XDG_RUNTIME_DIR", runtime_.string()},
                                               {"LANG", "C.UTF-8"},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress_},
                                               {"DBUS_SESSION_BUS_ADDRESS", sessionBusAddress_},
                                               {"WAYLAND_DISPLAY", "wayland-0"},
                                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                                               {"XDG_SESSION_TYPE", "wayland"}};
  for (const auto& [name, value] : more) variables[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

std::optional<std::string> GnomeSession::gsettings(const std::vector<std::string>& arguments) const {
  // The counter is shared by every session and thread, so each call writes its own output file.
  // The first call writes gsettings-1.out.
  static std::atomic<int> runs{0};
  const auto output = directory_ / ("gsettings-" + std::to_string(++runs) + ".out");
  std::vector<std::string> argv{kGsettings};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Standard output lands in `output` and is read back only on exit status 0.
  const auto status = wayland_test::runToEnd(argv, clientEnvironment(), output, kUser);
  if (status != 0) return std::nullopt;
  return readWhole(output);
}

bool GnomeSession::press(const std::vector<std::uint32_t>& keysyms) const {
  // Opens a fresh connection on each call, so no state carries over between presses.
  sd_bus* bus = connect(sessionBusAddress_, false);
  if (!bus) return false;
  constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
  constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  bool ok = sd_bus_call_method(bus, kService, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                               "CreateSession", &error, &reply, "") >= 0;
  const char* path = nullptr;
  std::string sessionPath;
  // `sessionPath` stays empty when CreateSession failed or returned no path, and that blocks every
  // later call.
  if (ok && sd_bus_message_read(reply, "o", &path) >= 0) sessionPath = path;
  sd_bus_message_unref(reply);
  ok = ok && !sessionPath.empty() &&
       sd_bus_call_method(bus, kService, sessionPath.c_str(), kSessionInterface, "Start", &error, nullptr, "") >= 0;
  auto key = [&](std::uint32_t keysym, bool down) {
    return sd_bus_call_method(bus, kService, sessionPath.c_str(), kSessionInterface, "NotifyKeyboardKeysym", &error,
                              nullptr, "ub", keysym, down ? 1 : 0) >= 0;
  };
  // Each loop stops at the first failed event. {kSuperL, kSpace} gives Super down, Space down,
  // Space up, Super up.
  for (auto it = keysyms.begin(); ok && it != keysyms.end(); ++it) ok = key(*it, true);
  for (auto it = keysyms.rbegin(); ok && it != keysyms.rend(); ++it) ok = key(*it, false);
  // Stop is sent whenever a session was created, even after a failed key, so mutter does not keep
  // it. The error is freed first so Stop starts with an empty one.
  if (!sessionPath.empty()) {
    sd_bus_error_free(&error);
    (void)sd_bus_call_method(bus, kService, sessionPath.c_str(), kSessionInterface, "Stop", &error, nullptr, "");
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return ok;
}

// --- AcceleratorGrabWatch -----------------------------------------------------------------------

struct AcceleratorGrabWatch::Pending {
  // Call cookie -> the accelerators it asked for, in order.
  std::map<std::uint64_t, std::vector<std::string>> calls;
  // Every answer seen: accelerator and the action gnome-shell gave it (0: refused).
  std::vector<std::pair<std::string, std::uint32_t>> answers;
};

// The two call rules catch both grab forms. Every method_return is watched because a reply can be
// tied to its call only by reply cookie. If the monitor fails, `bus_` stays null and `isWatching`
// is false.
AcceleratorGrabWatch::AcceleratorGrabWatch(const std::string& busAddress) : pending_(std::make_unique<Pending>()) {
  bus_ = becomeMonitor(busAddress, {"type='method_call',interface='org.gnome.Shell',member='GrabAccelerators'",
                                    "type='method_call',interface='org.gnome.Shell',member='GrabAccelerator'",
                                    "type='method_return'"});
}

AcceleratorGrabWatch::~AcceleratorGrabWatch() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns false straight away for an unparsable accelerator or a failed monitor.
bool AcceleratorGrabWatch::waitForGrab(const std::string& accelerator, std::chrono::milliseconds safetyNet) {
  const auto wanted = launchergnome::parseAccelerator(accelerator);
  if (!bus_ || !wanted) return false;
  const auto deadline = Clock::now() + safetyNet;
  // Answers recorded during an earlier wait for another accelerator count too, so a grab that was
  // answered before this call returns at once.
  auto answered = [&]() -> std::optional<bool> {
    for (const auto& [text, action] : pending_->answers) {
      if (launchergnome::parseAccelerator(text) == wanted) return action != 0;
    }
    return std::nullopt;
  };
  while (!answered() && Clock::now() < deadline) {
    sd_bus_message* message = nullptr;
    // Handles one message per pass. When none is queued, the loop blocks until bus activity or the
    // deadline.
    const int r = sd_bus_process(bus_, &message);
    if (r < 0) break;
    if (r == 0) {
      if (sd_bus_wait(bus_, static_cast<std::uint64_t>(remainingMicroseconds(deadline))) < 0) break;
      continue;
    }
    if (!message) continue;
    std::uint8_t type = 0;
    (void)sd_bus_message_get_type(message, &type);
    const char* member = sd_bus_message_get_member(message);
    std::uint64_t cookie = 0;
    // Records only the accelerator strings of each `(suu)` entry, in order, under the call's
    // cookie.
    if (type == SD_BUS_MESSAGE_METHOD_CALL && member && std::string(member) == "GrabAccelerators") {
      (void)sd_bus_message_get_cookie(message, &cookie);
      std::vector<std::string> asked;
      // If the array cannot be entered, an empty list is stored, so the reply adds no answers.
      if (sd_bus_message_enter_container(message, 'a', "(suu)") >= 0) {
        const char* text = nullptr;
        std::uint32_t mode = 0;
        std::uint32_t flags = 0;
        while (sd_bus_message_read(message, "(suu)", &text, &mode, &flags) > 0) asked.emplace_back(text);
      }
      pending_->calls[cookie] = asked;
    } else if (type == SD_BUS_MESSAGE_METHOD_CALL && member && std::string(member) == "GrabAccelerator") {
      (void)sd_bus_message_get_cookie(message, &cookie);
      const char* text = nullptr;
      if (sd_bus_message_read(message, "s", &text) >= 0) pending_->calls[cookie] = {text};
    } else if (type == SD_BUS_MESSAGE_METHOD_RETURN &&
               sd_bus_message_get_reply_cookie(message, &cookie) >= 0 && pending_->calls.contains(cookie)) {
      const auto asked = pending_->calls[cookie];
      std::vector<std::uint32_t> actions;
      // GrabAccelerator replies with one `u`, GrabAccelerators with an `au`. Accelerators and
      // actions are paired by index: asked {"<Super>space", "<Alt>x"} with actions {12, 0} records
      // the first as granted and the second as refused.
      if (sd_bus_message_has_signature(message, "u")) {
        std::uint32_t action = 0;
        if (sd_bus_message_read(message, "u", &action) >= 0) actions.push_back(action);
      } else if (sd_bus_message_enter_container(message, 'a', "u") >= 0) {
        std::uint32_t action = 0;
        while (sd_bus_message_read(message, "u", &action) > 0) actions.push_back(action);
      }
      for (std::size_t i = 0; i < asked.size() && i < actions.size(); ++i) {
        pending_->answers.emplace_back(asked[i], actions[i]);
      }
    }
    sd_bus_message_unref(message);
  }
  // Every recorded answer for the same accelerator is removed, so a later wait needs a new reply.
  const auto result = answered();
  // The answer is used up: the next wait is for a later grab.
  std::erase_if(pending_->answers,
                [&](const auto& answer) { return launchergnome::parseAccelerator(answer.first) == wanted; });
  // If no answer came before the deadline, the result is false.
  return result.value_or(false);
}

// --- NotificationServer ------------------------------------------------------------------------

namespace {

// Reads only the first five arguments. The actions, hints and timeout are left unread. The reply
// id is the count of recorded bodies, so the first notification gets 1 and no id is 0.
int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* bodies = static_cast<std::vector<std::string>*>(userdata);
  const char* appName = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (const int r = sd_bus_message_read(message, "susss", &appName, &replaces, &icon, &summary, &body); r < 0) {
    return r;
  }
  // The body is copied into a string before the message, which owns the text, is released.
  bodies->emplace_back(body);
  return sd_bus_reply_method_return(message, "u", static_cast<std::uint32_t>(bodies->size()));
}

// The signature follows the org.freedesktop.Notifications Notify method. Only Notify is served.
const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// `&bodies` is the vtable's userdata. It stays valid because the class can be neither copied nor
// moved. With flags 0, the name request fails if another connection already owns it.
NotificationServer::NotificationServer(const std::string& busAddress) {
  bus_ = connect(busAddress, false);
  if (!bus_) return;
  int r = sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   kNotificationsVtable, &bodies);
  if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
  // On failure, the slot and the connection are both released and the pointers nulled, so
  // `isServing` reports false and the destructor has nothing left to free.
  if (r < 0) {
    sd_bus_slot_unref(slot_);
    slot_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
}

NotificationServer::~NotificationServer() {
  // The slot is released before the connection closes.
  sd_bus_slot_unref(slot_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Bodies recorded during earlier waits count, since `bodies` is never cleared. Notify calls are
// answered only inside this loop.
bool NotificationServer::waitForBody(const std::string& text, std::chrono::milliseconds safetyNet) {
  if (!bus_) return false;
  const auto deadline = Clock::now() + safetyNet;
  auto found = [&] {
    return std::ranges::any_of(bodies, [&](const std::string& body) { return body.find(text) != std::string::npos; });
  };
  while (!found() && Clock::now() < deadline) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    // A failed process or wait ends the wait with false, even if the deadline has not passed.
    if (r == 0 && sd_bus_wait(bus_, static_cast<std::uint64_t>(remainingMicroseconds(deadline))) < 0) return false;
  }
  return found();
}

}  // namespace gnome_test
