// ulvo-zuvav-e2e-bench: the real launcher from the assembled bundle, on a
// private Xvfb, against sxhkd doing the same job the shell way.
//
//   ulvo-zuvav-e2e-bench press --bundle DIR --samples N --out DIR
//       XTEST presses of Super+Shift+Space, alternating between our launcher
//       (Xvfb A) and sxhkd running `touch` (Xvfb B). For ours, the time until
//       the toggle file appears to an inotify watcher on "launcher-to-app"
//       and until a peer's observer has drained it; for sxhkd, until the
//       touched file appears to an inotify watcher; and, as the floor, until a
//       bare Xlib client holding the same grab on Xvfb C wakes for the
//       KeyPress. Writes press-ours-visible.ns, press-ours-drained.ns,
//       press-sxhkd.ns, press-xgrab.ns, and press.txt: CPU time per press of
//       the launcher (all its threads) and of sxhkd.
//   ulvo-zuvav-e2e-bench stop --launcher PATH --samples N --out DIR [--label L]
//       Starts the launcher N times: the time from spawn to "Global shortcut
//       registered" (start-registered[-L].ns), then the stop handshake from
//       enqueueing prepare-stop until the process has exited
//       (stop-roundtrip[-L].ns).
//   ulvo-zuvav-e2e-bench idle --seconds S --out FILE --launcher LABEL=PATH...
//       Every launcher given, and sxhkd with one binding, each on its own
//       Xvfb, idle side by side: context switches over S seconds, then
//       Private_Dirty (and its anonymous part), PSS, Private_Clean and Rss
//       (key=value lines), and
//       beside FILE, memory-<label>.tsv: the same by mapping (the program,
//       each library, heap, stacks, anonymous).
//   ulvo-zuvav-e2e-bench launch --bundle DIR --stand-in PATH
//                               [--processes 70,500,2000] --samples N --out DIR
//       The press that starts the main application. With `sleep`s added
//       until the machine runs each count of processes: presses alternating
//       between the launcher (whose bundle copy has the stand-in as its main
//       application, not running) and sxhkd running the same stand-in, each
//       until the stand-in's first instruction (launch-cold-ours-N.ns,
//       launch-cold-sxhkd-N.ns); then presses while the stand-in runs, until
//       the toggle is visible and until the launcher has found the
//       application (launch-warm-visible-N.ns, launch-warm-done-N.ns); the
//       launcher's CPU time per press of each kind in launch.txt.
//       With --app-slice yes, the same under a user manager's cgroup layout
//       (launch-slice-*.ns, launch-slice.txt): the user's app.slice made in
//       the cgroup v2 hierarchy, the running application in a scope of its
//       own, for machines where no systemd --user can run.
//
// Samples are nanoseconds on CLOCK_MONOTONIC, which every process on the
// machine shares, one a line. Each run has its own home, runtime directory
// and X servers; nothing outside them is touched, but for the cgroups that
// --app-slice makes and removes.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "LoopTimer.hpp"
#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavStopHandshake.hpp"
#include "floor.h"
#include "control/support/TestSupport.hpp"
#include "launcher/support/Xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

constexpr std::string_view kRegistered = "Global shortcut registered";
constexpr std::string_view kLaunchSkipped = "Toggle delivered to the running app; launch skipped";
constexpr std::string_view kLauncherInBundle =
    "Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher";
// The peer reports on this descriptor: one 8-byte time per toggle drained,
// and a zero first, once it observes.
constexpr int kPeerReportFd = 3;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "ulvo-zuvav-e2e-bench: %s\n", text.c_str());
  std::exit(1);
}

std::string describeErrno(const std::string& step) { return step + ": " + std::strerror(errno); }

void sleepFor(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

void writeSamples(const fs::path& file, const std::vector<std::int64_t>& samples) {
  std::ofstream out(file);
  for (std::int64_t sample : samples) out << sample << '\n';
  if (!out) die("cannot write " + file.string());
}

// --- child processes ------------------------------------------------------------------

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = std::string(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) result.emplace_back(text);
  }
  // An empty value removes the variable.
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

// A child with standard error on a pipe that we read; standard input and
// output are /dev/null. `reportFd`, when given, becomes its descriptor 3.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments, std::vector<std::string> environment,
        int reportFd = -1) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) die(describeErrno("pipe2"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, kPeerReportFd);
    // Whatever this harness blocked or ignores, the child starts as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    for (auto& text : argv) argvPointers.push_back(text.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (auto& text : environment) envPointers.push_back(text.data());
    envPointers.push_back(nullptr);

    spawned_ = floorNow();
    const int error =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(errPipe[1]);
    if (error != 0) {
      errno = error;
      die(describeErrno("start " + program.string()));
    }
    errFd_ = errPipe[0];
    ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
  }

  ~Child() {
    if (!isReaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t spawnedAt() const { return spawned_; }
  const std::string& err() const { return err_; }

  // Whatever standard error holds now, without waiting.
  void readAvailable() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(errFd_, buffer, sizeof buffer);
      if (got > 0) {
        err_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }

  // Waits until `text` has appeared `occurrence` times on standard error;
  // returns the time the read that completed it returned, or 0 when the
  // stream ended or the safety net ran out.
  std::int64_t waitForError(std::string_view text, int occurrence = 1,
                            std::chrono::milliseconds safetyNet = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + safetyNet;
    for (;;) {
      readAvailable();
      if (count(text) >= occurrence) return floorNow();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd entry{errFd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return 0;
      if (ready > 0 && (entry.revents & POLLIN) == 0) {
        readAvailable();
        return count(text) >= occurrence ? floorNow() : 0;
      }
    }
  }

  int count(std::string_view text) const {
    int found = 0;
    for (auto at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size())) ++found;
    return found;
  }

  // Reaps the child; its exit status, or -1 when it did not end in time or
  // was killed by a signal.
  int reap(std::chrono::milliseconds safetyNet = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + safetyNet;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      readAvailable();
      sleepFor(std::chrono::milliseconds(1));
    }
    isReaped_ = true;
    readAvailable();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int terminate() {
    ::kill(pid_, SIGTERM);
    return reap();
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::int64_t spawned_ = 0;
  bool isReaped_ = false;
  std::string err_;
};

// --- the private world of one run -------------------------------------------------------

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ulvo-zuvav-e2e.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(describeErrno("mkdtemp"));
    path_ = pattern;
    fs::create_directory(home());
    if (::mkdir(run().c_str(), 0700) != 0) die(describeErrno("mkdir " + run().string()));
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  fs::path home() const { return path_ / "home"; }
  fs::path run() const { return path_ / "run"; }
  fs::path store() const {
    return home() / "Library/Group Containers" / UlvoZuvavControlConstants::appGroupIdentifier / "UlvoZuvavControl";
  }

  // What the launcher (and our peer) see: the private home and runtime
  // directory, the given display, standard error as the log.
  std::vector<std::string> environment(const std::string& display) const {
    return environmentWith({{"HOME", home().string()},
                            {"XDG_RUNTIME_DIR", run().string()},
                            {"DISPLAY", display},
                            {"JOURNAL_STREAM", ""}});
  }

  // This process joins the same home and runtime directory, so the control
  // library's singletons (container, notification directory) meet the
  // launcher's. Before the first use of any of them.
  void adopt() const {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run().c_str(), 1);
  }

 private:
  fs::path path_;
};

Xvfb startXvfb() {
  auto server = Xvfb::start();
  if (!server) die("Xvfb: " + server.error());
  return std::move(*server);
}

// --- X key presses -------------------------------------------------------------------------

class Keyboard {
 public:
  explicit Keyboard(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    if (display_ == nullptr) die("cannot open display " + displayName);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) die("the X server has no XTEST");
    super_ = XKeysymToKeycode(display_, XK_Super_L);
    shift_ = XKeysymToKeycode(display_, XK_Shift_L);
    space_ = XKeysymToKeycode(display_, XK_space);
    if (super_ == 0 || shift_ == 0 || space_ == 0) die("the keyboard map lacks Super_L, Shift_L or space");
  }
  ~Keyboard() { XCloseDisplay(display_); }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Holds the modifiers and waits until the server has them, so only the
  // space press remains to be timed.
  void holdModifiers() {
    XTestFakeKeyEvent(display_, super_, True, CurrentTime);
    XTestFakeKeyEvent(display_, shift_, True, CurrentTime);
    XSync(display_, False);
  }
  // Sends the space press; returns the time it left for the server.
  std::int64_t pressSpace() {
    XTestFakeKeyEvent(display_, space_, True, CurrentTime);
    const std::int64_t sent = floorNow();
    XFlush(display_);
    return sent;
  }
  void releaseAll() {
    XTestFakeKeyEvent(display_, space_, False, CurrentTime);
    XTestFakeKeyEvent(display_, shift_, False, CurrentTime);
    XTestFakeKeyEvent(display_, super_, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  KeyCode super_ = 0;
  KeyCode shift_ = 0;
  KeyCode space_ = 0;
};

// --- sxhkd ------------------------------------------------------------------------------------

// sxhkd with the one binding, by default running `touch` on <dir>/pressed
// through the shell, as a user's configuration would; or running `command`
// with `environment` added to sxhkd's own (the launch benchmark's stand-in,
// which leaves its file in <dir>).
class Sxhkd {
 public:
  Sxhkd(const fs::path& directory, const std::string& display, const fs::path& home,
        std::optional<std::string> command = std::nullopt, std::map<std::string, std::string> environment = {})
      : directory_(directory), touched_(directory / "pressed") {
    fs::create_directories(directory_);
    const fs::path configuration = directory_.parent_path() / (directory_.filename().string() + ".sxhkdrc");
    std::ofstream(configuration) << "super + shift + space\n\t"
                                 << command.value_or("touch '" + touched_.string() + "'") << "\n";
    environment.insert({{"DISPLAY", display}, {"SHELL", "/bin/sh"}, {"HOME", home.string()}});
    arguments_ = {"-c", configuration.string()};
    environment_ = environmentWith(environment);
    child_.emplace("/usr/bin/sxhkd", arguments_, environment_);
  }

  // A new sxhkd in place of one that never answered (now and then, on this
  // machine, one starts and its binding never runs).
  void restart() {
    child_->terminate();
    child_.reset();
    child_.emplace("/usr/bin/sxhkd", arguments_, environment_);
  }

  const fs::path& directory() const { return directory_; }
  const fs::path& touched() const { return touched_; }
  Child& child() { return *child_; }

 private:
  fs::path directory_;
  fs::path touched_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::optional<Child> child_;
};

// Empties a directory of what a binding or the launcher left there.
void clearDirectory(const fs::path& directory) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) fs::remove(entry.path(), ignored);
}

// Presses until sxhkd has its grab in place and its binding has left a file
// in its directory (it logs nothing when ready). False when it never did.
bool awaitSxhkd(Sxhkd& sxhkd, Keyboard& keyboard) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt == 50) {
      std::fprintf(stderr, "  sxhkd ran no binding within 50 presses; starting it again\n");
      sxhkd.restart();
    }
    keyboard.holdModifiers();
    keyboard.pressSpace();
    keyboard.releaseAll();
    for (int wait = 0; wait < 40; ++wait) {
      std::error_code ignored;
      if (!fs::is_empty(sxhkd.directory(), ignored)) {
        // Whatever the binding started may still be writing.
        sleepFor(std::chrono::milliseconds(20));
        clearDirectory(sxhkd.directory());
        return true;
      }
      sleepFor(std::chrono::milliseconds(5));
    }
  }
  return false;
}

// --- the X floor ----------------------------------------------------------------------------------

// A bare Xlib client in a child process holding the same passive grab: it
// writes the time it woke for each KeyPress to `reportFd`. What the X server
// and one wake-up cost, below anything the launcher does.
[[noreturn]] void runGrabber(const std::string& displayName, int readyFd, int reportFd) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) ::_exit(1);
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  XGrabKey(display, space, ShiftMask | Mod4Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const char one = 1;
  if (::write(readyFd, &one, 1) != 1) ::_exit(1);
  for (;;) {
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) ::_exit(1);
    const std::int64_t woken = floorNow();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress && ::write(reportFd, &woken, sizeof woken) != static_cast<ssize_t>(sizeof woken)) {
        ::_exit(0);
      }
    }
  }
}

// --- the peer (runs from inside the bundle copy, as the main application) -------------------

int runPeer() {
  UlvoZuvavFileManager& fileManager = UlvoZuvavFileManager::defaultManager();
  UlvoZuvavMainActor& mainActor = UlvoZuvavMainActor::shared();
  mainActor.onTerminationSignal([&](int) { mainActor.stop(); });
  auto store =
      UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, fileManager);
  if (!store) {
    std::fprintf(stderr, "peer: %s\n", store.error().localizedDescription().c_str());
    return 1;
  }
  auto report = [](std::int64_t time) {
    return ::write(kPeerReportFd, &time, sizeof time) == static_cast<ssize_t>(sizeof time);
  };
  auto observer = UlvoZuvavDarwinObserver::make([&] {
    const auto batch = store->drain(Direction::launcherToApp, fileManager);
    const std::int64_t drained = floorNow();
    for (const auto& message : batch) {
      if (message.kind() == Kind::toggle && !report(drained)) mainActor.stop();
    }
  });
  observer->start();
  (void)store->drain(Direction::launcherToApp, fileManager);
  if (!report(0)) return 1;
  mainActor.run();
  observer->stop();
  return 0;
}

// --- press ------------------------------------------------------------------------------------

// A copy of the bundle whose main application is `mainApplication`, under an
// identifier of its own, so that nothing else on the machine is taken for it.
// The press benchmark puts this program there in peer mode, so the launcher
// finds its main application running and never launches one.
fs::path copyBundleWithMainApplication(const fs::path& builtBundle, const Scratch& scratch,
                                       const fs::path& mainApplication) {
  const fs::path bundle =
      testsupport::copyBundleUnderOwnIdentifier(builtBundle, scratch.path(), ".bench" + std::to_string(::getpid()));
  if (bundle.empty()) die("the manifest of " + builtBundle.string() + " names no identifier");
  fs::copy_file(mainApplication, bundle / "Contents/Linux/Ulvo Zuvav",
                fs::copy_options::overwrite_existing);
  return bundle;
}

fs::path copyBundleWithPeer(const fs::path& builtBundle, const Scratch& scratch) {
  return copyBundleWithMainApplication(builtBundle, scratch, fs::read_symlink("/proc/self/exe"));
}

struct PressOptions {
  fs::path bundle;
  int samples = 200;
  int warmUp = 5;
  fs::path out;
};

// CPU time of a whole process, threads that have ended included: the kernel's
// nanosecond clock, and utime + stime of /proc/<pid>/stat (clock ticks).
struct CpuTime {
  std::int64_t clockNs = 0;
  std::int64_t statNs = 0;
};

CpuTime cpuTime(pid_t pid) {
  CpuTime time;
  clockid_t clock{};
  timespec value{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &value) != 0) {
    die(describeErrno("CPU clock of " + std::to_string(pid)));
  }
  time.clockNs = static_cast<std::int64_t>(value.tv_sec) * 1'000'000'000 + value.tv_nsec;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may hold anything, spaces and parentheses included; the fields
  // start after its last ')'. utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  time.statNs = (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
  return time;
}

int runPress(const PressOptions& options) {
  Scratch scratch;
  Xvfb oursServer = startXvfb();
  Xvfb sxhkdServer = startXvfb();
  const fs::path bundle = copyBundleWithPeer(options.bundle, scratch);

  Child launcher(bundle / kLauncherInBundle, {}, scratch.environment(oursServer.displayName()));
  if (launcher.waitForError(kRegistered) == 0) die("the launcher did not register its shortcut:\n" + launcher.err());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) die(describeErrno("pipe2"));
  std::optional<Child> peer;
  peer.emplace(bundle / "Contents/Linux/Ulvo Zuvav", std::vector<std::string>{"peer"},
               scratch.environment(oursServer.displayName()), report[1]);
  ::close(report[1]);
  const int reportFd = report[0];
  std::int64_t ready = -1;
  if (::read(reportFd, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready) || ready != 0) {
    peer->readAvailable();
    die("the peer did not start:\n" + peer->err());
  }

  Xvfb grabServer = startXvfb();
  int grabReady[2];
  int grabReport[2];
  if (::pipe2(grabReady, O_CLOEXEC) != 0 || ::pipe2(grabReport, O_CLOEXEC) != 0) die(describeErrno("pipe2"));
  // Before this process opens any X connection of its own.
  const pid_t grabber = ::fork();
  if (grabber < 0) die(describeErrno("fork"));
  if (grabber == 0) runGrabber(grabServer.displayName(), grabReady[1], grabReport[1]);
  ::close(grabReady[1]);
  ::close(grabReport[1]);
  char grabberStarted = 0;
  if (::read(grabReady[0], &grabberStarted, 1) != 1) die("the X floor client did not start");
  ::close(grabReady[0]);
  const int grabReportFd = grabReport[0];

  Sxhkd sxhkd(scratch.path() / "sxhkd" / "touched", sxhkdServer.displayName(), scratch.home());
  Keyboard oursKeyboard(oursServer.displayName());
  Keyboard sxhkdKeyboard(sxhkdServer.displayName());
  Keyboard grabKeyboard(grabServer.displayName());
  if (!awaitSxhkd(sxhkd, sxhkdKeyboard)) die("sxhkd never ran its binding:\n" + sxhkd.child().err());

  // The watcher: our toggle appears by a rename into the queue, sxhkd's file
  // by creation.
  const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const fs::path queue = scratch.store() / "launcher-to-app";
  const int toggleWatch = inotify_add_watch(inotifyFd, queue.c_str(), IN_MOVED_TO);
  const int sxhkdWatch = inotify_add_watch(inotifyFd, sxhkd.directory().c_str(), IN_CREATE);
  if (inotifyFd < 0 || toggleWatch < 0 || sxhkdWatch < 0) die(describeErrno("inotify"));

  // Waits for what one press brings: the watcher's event for `watch` and,
  // when `peerReports`, the peer's drain. Times are those of the wake-ups.
  struct Arrivals {
    std::int64_t visible = 0;
    std::int64_t drained = 0;
  };
  auto await = [&](int watch, bool peerReports) {
    Arrivals arrivals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrivals.visible == 0 || (peerReports && arrivals.drained == 0)) {
      pollfd entries[2] = {{inotifyFd, POLLIN, 0}, {reportFd, POLLIN, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int count = ::poll(entries, 2, static_cast<int>(left.count()));
      const std::int64_t woken = floorNow();
      if (count <= 0) continue;
      if (entries[0].revents & POLLIN) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if (event->wd == watch && arrivals.visible == 0) arrivals.visible = woken;
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (entries[1].revents & POLLIN) {
        std::int64_t drained = 0;
        if (::read(reportFd, &drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
          arrivals.drained = drained;
        }
      }
    }
    return arrivals;
  };

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter(0, 10'000);
  auto pause = [&] { sleepFor(std::chrono::microseconds(15'000 + jitter(random))); };

  std::vector<std::int64_t> visible;
  std::vector<std::int64_t> drained;
  std::vector<std::int64_t> sxhkdVisible;
  std::vector<std::int64_t> grabbed;
  int launcherPresses = 0;
  // CPU time of the whole process, every thread: the launcher's over its
  // recorded presses; sxhkd's own (its fork of the shell included, the
  // shell and `touch` not).
  CpuTime launcherBefore{};
  CpuTime sxhkdBefore{};
  for (int round = 0; round < options.warmUp + options.samples; ++round) {
    const bool recorded = round >= options.warmUp;
    if (round == options.warmUp) {
      launcherBefore = cpuTime(launcher.pid());
      sxhkdBefore = cpuTime(sxhkd.child().pid());
    }

    oursKeyboard.holdModifiers();
    const std::int64_t pressed = oursKeyboard.pressSpace();
    const Arrivals ours = await(toggleWatch, true);
    oursKeyboard.releaseAll();
    if (ours.visible == 0 || ours.drained == 0) {
      launcher.readAvailable();
      die("no toggle within five seconds of a press:\n" + launcher.err());
    }
    // The launcher's press ends with its check for a running main
    // application; the next press must not queue behind it.
    if (launcher.waitForError(kLaunchSkipped, ++launcherPresses) == 0) {
      die("the launcher did not find the peer running:\n" + launcher.err());
    }
    if (recorded) {
      visible.push_back(ours.visible - pressed);
      drained.push_back(ours.drained - pressed);
    }
    pause();

    sxhkdKeyboard.holdModifiers();
    const std::int64_t sxhkdPressed = sxhkdKeyboard.pressSpace();
    const Arrivals theirs = await(sxhkdWatch, false);
    sxhkdKeyboard.releaseAll();
    if (theirs.visible == 0) die("sxhkd's file did not appear within five seconds of a press");
    if (recorded) sxhkdVisible.push_back(theirs.visible - sxhkdPressed);
    std::error_code ignored;
    fs::remove(sxhkd.touched(), ignored);
    pause();

    grabKeyboard.holdModifiers();
    const std::int64_t grabPressed = grabKeyboard.pressSpace();
    pollfd entry{grabReportFd, POLLIN, 0};
    std::int64_t grabWoken = 0;
    if (::poll(&entry, 1, 5000) != 1 ||
        ::read(grabReportFd, &grabWoken, sizeof grabWoken) != static_cast<ssize_t>(sizeof grabWoken)) {
      die("the X floor client saw no press within five seconds");
    }
    grabKeyboard.releaseAll();
    if (recorded) grabbed.push_back(grabWoken - grabPressed);
    pause();
  }

  const CpuTime launcherAfter = cpuTime(launcher.pid());
  const CpuTime sxhkdAfter = cpuTime(sxhkd.child().pid());
  {
    std::ofstream summary(options.out / "press.txt");
    summary << "samples=" << options.samples << '\n'
            << "launcher.cpu_ns_per_press=" << (launcherAfter.clockNs - launcherBefore.clockNs) / options.samples
            << '\n'
            << "sxhkd.cpu_ns_per_press=" << (sxhkdAfter.clockNs - sxhkdBefore.clockNs) / options.samples << '\n';
    if (!summary) die("cannot write " + (options.out / "press.txt").string());
  }
  writeSamples(options.out / "press-ours-visible.ns", visible);
  writeSamples(options.out / "press-ours-drained.ns", drained);
  writeSamples(options.out / "press-sxhkd.ns", sxhkdVisible);
  writeSamples(options.out / "press-xgrab.ns", grabbed);
  ::close(grabReportFd);
  ::kill(grabber, SIGKILL);
  ::waitpid(grabber, nullptr, 0);
  ::close(inotifyFd);
  ::close(reportFd);
  peer->terminate();
  launcher.terminate();
  sxhkd.child().terminate();
  return 0;
}

// --- launch: press -> the main application's first instruction -------------------------------

constexpr std::string_view kLaunchCompleted = "Exact app launch completed";
constexpr const char* kStartedDirectoryVariable = "ULVO_ZUVAV_BENCH_STARTED_DIR";

std::vector<pid_t> processIds() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) die(describeErrno("opendir /proc"));
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(std::string(name))));
    }
  }
  ::closedir(proc);
  return pids;
}

long processCount() { return static_cast<long>(processIds().size()); }

// Idle processes that make the machine look like a busy desktop: `sleep`s of
// this user, each bounded by its own duration, killed with this process
// (PR_SET_PDEATHSIG) and otherwise ended by pid when the population goes.
class IdlePopulation {
 public:
  IdlePopulation() = default;
  ~IdlePopulation() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  IdlePopulation(const IdlePopulation&) = delete;
  IdlePopulation& operator=(const IdlePopulation&) = delete;

  // Adds sleeps until the machine runs `total` processes (none when it runs
  // that many already); returns once every one of them has exec'd, so none is
  // still a copy of this program when the launcher looks.
  void growTo(long total) {
    const long missing = total - processCount();
    if (missing <= 0) return;
    int execd[2];
    if (::pipe2(execd, O_CLOEXEC) != 0) die(describeErrno("pipe2"));
    const pid_t parent = ::getpid();
    for (long i = 0; i < missing; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) die(describeErrno("fork"));
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
          ::dup2(null, STDIN_FILENO);
          ::dup2(null, STDOUT_FILENO);
          ::dup2(null, STDERR_FILENO);
        }
        // Long enough for any run of the benchmark; the bound on a leak.
        ::execl("/bin/sleep", "sleep", "1800", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
    ::close(execd[1]);
    // Every child holds the write end until its exec closes it.
    char byte = 0;
    while (::read(execd[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execd[0]);
  }

  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Returns once no process `pid` exists any more (exited and reaped by
// whoever its parent is); false after the safety net.
bool awaitGone(pid_t pid, std::chrono::milliseconds safetyNet = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleepFor(std::chrono::microseconds(200));
  }
  return true;
}

// The cgroup layout a systemd user manager keeps for this user, made by hand
// where no user manager can run (a container): the user's app.slice in the
// cgroup v2 hierarchy, where the launcher looks for its application's scope
// before it would scan /proc. Real kernel cgroups; only what this made is
// removed again, processes moved back to where they were first.
class UserManagerLayout {
 public:
  UserManagerLayout() {
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      struct statfs info {};
      if (::statfs(mount, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC) {
        root_ = mount;
        break;
      }
    }
    if (root_.empty()) die("--app-slice: no cgroup v2 hierarchy is mounted");
    const std::string uid = std::to_string(::getuid());
    fs::path path = root_;
    for (const std::string& part :
         {std::string("user.slice"), "user-" + uid + ".slice", "user@" + uid + ".service", std::string("app.slice")}) {
      path /= part;
      if (::mkdir(path.c_str(), 0755) == 0) {
        made_.push_back(path);
      } else if (errno != EEXIST) {
        die(describeErrno("--app-slice: mkdir " + path.string()));
      }
    }
    appSlice_ = path;
    // die() leaves through exit(), past this object's destructor.
    current_ = this;
    static const bool registered = std::atexit([] {
      if (current_ != nullptr) current_->remove();
    }) == 0;
    (void)registered;
  }
  ~UserManagerLayout() {
    remove();
    current_ = nullptr;
  }
  // Whatever still runs in a cgroup made here goes back to the root first,
  // else the cgroup could not go.
  void remove() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::ifstream procs(*it / "cgroup.procs");
      for (pid_t pid = 0; procs >> pid;) leave(pid);
      ::rmdir(it->c_str());
    }
    made_.clear();
  }
  UserManagerLayout(const UserManagerLayout&) = delete;
  UserManagerLayout& operator=(const UserManagerLayout&) = delete;

  // Puts `pid` in a new scope named as a desktop names an application's
  // (app-<identifier>-<suffix>.scope), as the user manager does when the
  // application is started from the desktop's launcher.
  void runInScope(pid_t pid, const std::string& identifier) {
    for (char c : identifier) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') {
        die("--app-slice: identifier " + identifier + " would need escaping in a unit name");
      }
    }
    const fs::path scope = appSlice_ / ("app-" + identifier + "-bench.scope");
    if (::mkdir(scope.c_str(), 0755) != 0 && errno != EEXIST) die(describeErrno("mkdir " + scope.string()));
    made_.push_back(scope);
    std::ofstream(scope / "cgroup.procs") << pid << std::flush;
    std::ifstream check(scope / "cgroup.procs");
    pid_t listed = 0;
    if (!(check >> listed) || listed != pid) die("could not move " + std::to_string(pid) + " into " + scope.string());
  }
  // Back to the hierarchy's root, so the scope can go.
  void leave(pid_t pid) { std::ofstream(root_ / "cgroup.procs") << pid << std::flush; }

 private:
  static inline UserManagerLayout* current_ = nullptr;
  fs::path root_;
  fs::path appSlice_;
  std::vector<fs::path> made_;
};

std::string manifestIdentifier(const fs::path& bundle) {
  std::ifstream manifest(bundle / "Contents/Info.desktop");
  for (std::string line; std::getline(manifest, line);) {
    if (line.starts_with("X-Bundle-Identifier=")) return line.substr(std::strlen("X-Bundle-Identifier="));
  }
  die("no identifier in " + bundle.string());
}

struct LaunchOptions {
  fs::path bundle;
  fs::path standIn;
  // With the user manager's cgroup layout (see UserManagerLayout): the
  // application's presence is one look at app.slice instead of a scan.
  bool appSlice = false;
  std::vector<long> processCounts{70, 500, 2000};
  int samples = 60;
  int warmUp = 3;
  fs::path out;
};

int runLaunch(const LaunchOptions& options) {
  // Before the launcher starts: it looks for app.slice once, at start.
  std::optional<UserManagerLayout> layout;
  if (options.appSlice) layout.emplace();
  const std::string prefix = options.appSlice ? "launch-slice-" : "launch-";
  Scratch scratch;
  Xvfb oursServer = startXvfb();
  Xvfb sxhkdServer = startXvfb();
  const fs::path bundle = copyBundleWithMainApplication(options.bundle, scratch, options.standIn);
  const fs::path standInInBundle = bundle / "Contents/Linux/Ulvo Zuvav";
  const fs::path oursStarted = scratch.path() / "started-ours";
  const fs::path sxhkdStarted = scratch.path() / "started-sxhkd";
  fs::create_directories(oursStarted);

  auto launcherEnvironment = environmentWith({{"HOME", scratch.home().string()},
                                              {"XDG_RUNTIME_DIR", scratch.run().string()},
                                              {"DISPLAY", oursServer.displayName()},
                                              {"JOURNAL_STREAM", ""},
                                              {kStartedDirectoryVariable, oursStarted.string()}});
  Child launcher(bundle / kLauncherInBundle, {}, launcherEnvironment);
  if (launcher.waitForError(kRegistered) == 0) die("the launcher did not register its shortcut:\n" + launcher.err());

  // sxhkd runs the same program (its own copy, outside the bundle, so the
  // launcher never takes it for its main application) through the shell.
  Sxhkd sxhkd(sxhkdStarted, sxhkdServer.displayName(), scratch.home(), "'" + options.standIn.string() + "'",
              {{kStartedDirectoryVariable, sxhkdStarted.string()}});
  Keyboard oursKeyboard(oursServer.displayName());
  Keyboard sxhkdKeyboard(sxhkdServer.displayName());
  if (!awaitSxhkd(sxhkd, sxhkdKeyboard)) die("sxhkd never ran its binding:\n" + sxhkd.child().err());

  const fs::path toggles = scratch.store() / "launcher-to-app";
  const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int oursWatch = inotify_add_watch(inotifyFd, oursStarted.c_str(), IN_MOVED_TO);
  const int sxhkdWatch = inotify_add_watch(inotifyFd, sxhkdStarted.c_str(), IN_MOVED_TO);
  const int toggleWatch = inotify_add_watch(inotifyFd, toggles.c_str(), IN_MOVED_TO);
  if (inotifyFd < 0 || oursWatch < 0 || sxhkdWatch < 0 || toggleWatch < 0) die(describeErrno("inotify"));

  // The first event on `watch`: the wake-up time and the entry's name.
  struct Arrival {
    std::int64_t woken = 0;
    std::string name;
  };
  auto await = [&](int watch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Arrival{};
      pollfd entry{inotifyFd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      const std::int64_t woken = floorNow();
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
      Arrival arrival;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->wd == watch && arrival.woken == 0 && event->len > 0) arrival = Arrival{woken, event->name};
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (arrival.woken != 0) return arrival;
    }
  };
  // The stand-in's own record: its pid and the time it began.
  auto startRecord = [&](const fs::path& directory, const std::string& name) {
    std::ifstream in(directory / name);
    long pid = 0;
    std::int64_t started = 0;
    if (!(in >> pid >> started)) die("unreadable start record " + (directory / name).string());
    return std::pair<pid_t, std::int64_t>(static_cast<pid_t>(pid), started);
  };

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter(0, 10'000);
  auto pause = [&] { sleepFor(std::chrono::microseconds(15'000 + jitter(random))); };

  // Each press's toggle stays queued (the stand-in reads none), and a full
  // queue would stop the launcher before its launch: empty it after each.
  auto dropToggles = [&] { clearDirectory(toggles); };

  std::ofstream summary(options.out / (prefix.substr(0, prefix.size() - 1) + ".txt"));
  summary << "samples=" << options.samples << '\n';
  IdlePopulation population;
  int launches = 0;
  int skips = 0;
  for (const long target : options.processCounts) {
    population.growTo(target);
    const long before = processCount();
    const std::string suffix = "-" + std::to_string(target) + ".ns";

    // Cold: the application is not running; both sides start it.
    std::vector<std::int64_t> ours;
    std::vector<std::int64_t> theirs;
    CpuTime cpuBefore{};
    for (int round = 0; round < options.warmUp + options.samples; ++round) {
      const bool recorded = round >= options.warmUp;
      if (round == options.warmUp) cpuBefore = cpuTime(launcher.pid());

      oursKeyboard.holdModifiers();
      const std::int64_t pressed = oursKeyboard.pressSpace();
      const Arrival arrival = await(oursWatch);
      oursKeyboard.releaseAll();
      if (arrival.woken == 0) {
        launcher.readAvailable();
        die("the launcher started no application within five seconds of a press:\n" + launcher.err());
      }
      const auto [pid, started] = startRecord(oursStarted, arrival.name);
      if (launcher.waitForError(kLaunchCompleted, ++launches) == 0) {
        die("the launcher did not report its launch:\n" + launcher.err());
      }
      // Cold again for the next press: the launcher has seen its child exit.
      if (!awaitGone(pid)) die("the launched stand-in did not go away");
      clearDirectory(oursStarted);
      dropToggles();
      if (recorded) ours.push_back(started - pressed);
      pause();

      sxhkdKeyboard.holdModifiers();
      const std::int64_t sxhkdPressed = sxhkdKeyboard.pressSpace();
      const Arrival sxhkdArrival = await(sxhkdWatch);
      sxhkdKeyboard.releaseAll();
      if (sxhkdArrival.woken == 0) die("sxhkd started no application within five seconds of a press");
      const auto [sxhkdPid, sxhkdStartedAt] = startRecord(sxhkdStarted, sxhkdArrival.name);
      if (!awaitGone(sxhkdPid)) die("sxhkd's stand-in did not go away");
      clearDirectory(sxhkdStarted);
      if (recorded) theirs.push_back(sxhkdStartedAt - sxhkdPressed);
      pause();
    }
    const CpuTime cpuCold = cpuTime(launcher.pid());

    // Warm: the application runs (started here, from the bundle, as the
    // user's earlier launch would have left it); the launcher only queues
    // the toggle and finds it.
    std::vector<std::int64_t> visible;
    std::vector<std::int64_t> done;
    Child application(standInInBundle, {"--stay"}, launcherEnvironment);
    if (await(oursWatch).woken == 0) die("the running application did not start");
    if (layout) layout->runInScope(application.pid(), manifestIdentifier(bundle));
    clearDirectory(oursStarted);
    CpuTime warmBefore{};
    for (int round = 0; round < options.warmUp + options.samples; ++round) {
      const bool recorded = round >= options.warmUp;
      if (round == options.warmUp) warmBefore = cpuTime(launcher.pid());
      oursKeyboard.holdModifiers();
      const std::int64_t pressed = oursKeyboard.pressSpace();
      const Arrival arrival = await(toggleWatch);
      const std::int64_t finished = launcher.waitForError(kLaunchSkipped, ++skips);
      oursKeyboard.releaseAll();
      if (arrival.woken == 0 || finished == 0) {
        die("the launcher did not find the running application:\n" + launcher.err());
      }
      dropToggles();
      if (recorded) {
        visible.push_back(arrival.woken - pressed);
        done.push_back(finished - pressed);
      }
      pause();
    }
    const CpuTime cpuWarm = cpuTime(launcher.pid());
    if (layout) layout->leave(application.pid());
    application.terminate();
    const long after = processCount();

    writeSamples(options.out / (prefix + "cold-ours" + suffix), ours);
    writeSamples(options.out / (prefix + "cold-sxhkd" + suffix), theirs);
    writeSamples(options.out / (prefix + "warm-visible" + suffix), visible);
    writeSamples(options.out / (prefix + "warm-done" + suffix), done);
    const std::string key = std::to_string(target);
    summary << key << ".processes_before=" << before << '\n'
            << key << ".processes_after=" << after << '\n'
            << key << ".sleeps_added=" << population.size() << '\n'
            << key << ".cold_cpu_ns_per_press=" << (cpuCold.clockNs - cpuBefore.clockNs) / options.samples << '\n'
            << key << ".cold_stat_cpu_ns_per_press=" << (cpuCold.statNs - cpuBefore.statNs) / options.samples
            << '\n'
            << key << ".warm_cpu_ns_per_press=" << (cpuWarm.clockNs - warmBefore.clockNs) / options.samples << '\n'
            << key << ".warm_stat_cpu_ns_per_press=" << (cpuWarm.statNs - warmBefore.statNs) / options.samples
            << '\n';
    std::fprintf(stderr, "  %ld processes: %d cold and %d warm presses\n", before, options.samples,
                 options.samples);
  }
  if (!summary) die("cannot write the summary in " + options.out.string());
  ::close(inotifyFd);
  launcher.terminate();
  sxhkd.child().terminate();
  return 0;
}

// --- stop handshake and start-up ----------------------------------------------------------------

// The floor under the last step of the handshake: a plain process that is
// told to exit (one byte on a pipe) until its pidfd says it has, holding an
// inotify watch like the launcher or holding nothing. The kernel tears an
// inotify instance down at exit, and with a watch that waits for a grace
// period of the notification marks.
std::vector<std::int64_t> measureExits(const fs::path& watched, bool withWatch, int samples) {
  std::vector<std::int64_t> exits;
  for (int i = 0; i < samples; ++i) {
    int ready[2];
    int told[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) die(describeErrno("pipe2"));
    const pid_t child = ::fork();
    if (child < 0) die(describeErrno("fork"));
    if (child == 0) {
      if (withWatch) {
        const int inotifyFd = inotify_init1(IN_CLOEXEC);
        if (inotifyFd < 0 || inotify_add_watch(inotifyFd, watched.c_str(), IN_CLOSE_WRITE) < 0) ::_exit(1);
      }
      char one = 1;
      if (::write(ready[1], &one, 1) != 1 || ::read(told[0], &one, 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(told[0]);
    char one = 0;
    if (::read(ready[0], &one, 1) != 1) die("the exiting process did not start");
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidFd < 0) die(describeErrno("pidfd_open"));
    sleepFor(std::chrono::milliseconds(20));
    const std::int64_t toldAt = floorNow();
    if (::write(told[1], &one, 1) != 1) die(describeErrno("write"));
    pollfd entry{pidFd, POLLIN, 0};
    if (::poll(&entry, 1, 10'000) != 1) die("the exiting process did not exit");
    exits.push_back(floorNow() - toldAt);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pidFd);
    ::close(ready[0]);
    ::close(told[1]);
  }
  return exits;
}

struct StopOptions {
  fs::path launcher;
  int samples = 30;
  int warmUp = 2;
  fs::path out;
  std::string label;
};

int runStop(const StopOptions& options) {
  Scratch scratch;
  scratch.adopt();
  Xvfb server = startXvfb();

  UlvoZuvavFileManager& fileManager = UlvoZuvavFileManager::defaultManager();
  UlvoZuvavMainActor& mainActor = UlvoZuvavMainActor::shared();
  auto store =
      UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, fileManager);
  if (!store) die(store.error().localizedDescription());

  // The main application's half of the handshake, as ulvo-zuvav-control stop
  // does it: drain on every signal, terminate once acknowledged.
  struct Round {
    std::optional<UlvoZuvavStopHandshake> handshake;
    bool terminateSent = false;
    std::int64_t acknowledged = 0;
    std::int64_t exited = 0;
  };
  Round* current = nullptr;
  auto observer = UlvoZuvavDarwinObserver::make([&] {
    const auto batch = store->drain(Direction::launcherToApp, fileManager);
    if (current == nullptr || !current->handshake || current->terminateSent) return;
    (void)current->handshake->take(batch);
    if (!current->handshake->isAcknowledged()) return;
    current->acknowledged = floorNow();
    if (auto sent = current->handshake->sendTerminate(); !sent) die(sent.error().localizedDescription());
    current->terminateSent = true;
  });
  observer->start();

  std::vector<std::int64_t> roundTrips;
  std::vector<std::int64_t> acknowledgements;
  std::vector<std::int64_t> startUps;
  for (int i = 0; i < options.warmUp + options.samples; ++i) {
    Child launcher(options.launcher, {}, scratch.environment(server.displayName()));
    const std::int64_t registered = launcher.waitForError(kRegistered);
    if (registered == 0) die("the launcher did not register its shortcut:\n" + launcher.err());
    // Let it finish its start (the first drain) and fall asleep.
    sleepFor(std::chrono::milliseconds(30));

    Round round;
    current = &round;
    round.handshake.emplace(*store, fileManager, UlvoZuvavUUID::random());
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, launcher.pid(), 0));
    if (pidFd < 0) die(describeErrno("pidfd_open"));
    mainActor.watchReadable(pidFd, [&] {
      round.exited = floorNow();
      mainActor.stop();
    });
    auto timer = LoopTimer::start(mainActor, std::chrono::seconds(10), [&] { mainActor.stop(); });
    if (!timer) die(timer.error().description());

    const std::int64_t requested = floorNow();
    if (auto sent = round.handshake->sendPrepareStop(); !sent) die(sent.error().localizedDescription());
    mainActor.run();
    mainActor.unwatch(pidFd);
    ::close(pidFd);
    timer->reset();
    current = nullptr;

    const int status = launcher.reap();
    if (round.exited == 0 || status != 0) {
      die("the launcher did not stop through the handshake (status " + std::to_string(status) + "):\n" +
          launcher.err());
    }
    if (i >= options.warmUp) {
      roundTrips.push_back(round.exited - requested);
      acknowledgements.push_back(round.acknowledged - requested);
      startUps.push_back(registered - launcher.spawnedAt());
    }
  }
  observer->stop();
  const std::string suffix = options.label.empty() ? "" : "-" + options.label;
  if (options.label.empty()) {
    writeSamples(options.out / "exit-floor-inotify.ns",
                 measureExits(scratch.store() / "app-to-launcher", true, options.samples));
    writeSamples(options.out / "exit-floor-plain.ns", measureExits({}, false, options.samples));
  }
  writeSamples(options.out / ("stop-roundtrip" + suffix + ".ns"), roundTrips);
  writeSamples(options.out / ("stop-acknowledged" + suffix + ".ns"), acknowledgements);
  writeSamples(options.out / ("start-registered" + suffix + ".ns"), startUps);
  return 0;
}

// --- idle --------------------------------------------------------------------------------------

// Context switches of every thread of the process so far: each is a wake-up
// (or a preemption while running, which an idle process never has).
std::optional<long> contextSwitches(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  long total = 0;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) total += std::stol(line.substr(key.size()));
      }
    }
  }
  if (error) return std::nullopt;
  return total;
}

long threadCount(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    (void)task;
    ++count;
  }
  return count;
}

// kB values of /proc/<pid>/smaps_rollup.
std::map<std::string, long> memoryRollup(pid_t pid) {
  std::map<std::string, long> values;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    values[line.substr(0, colon)] = std::stol(line.substr(colon + 1));
  }
  return values;
}

// One line of the per-mapping breakdown: the mappings of one object (the
// program, a library, the heap...) summed, in kB.
struct MappingGroup {
  std::string name;
  long rss = 0;
  long pss = 0;
  long privateClean = 0;
  long privateDirty = 0;
};

// /proc/<pid>/smaps summed by what each mapping holds, so the next saving is
// visible: "program" (the executable's own file), each file by its name
// ("libc.so.6"; an anonymous mapping right after a file's writable mapping is
// that file's .bss and counts with it), "[heap]", "[stack]" (the main
// thread's), "thread stacks" (anonymous mappings right above a no-access
// guard mapping, as glibc lays them out), "[vdso]"/"[vvar]", and "anonymous"
// for the rest (allocator arenas, other mmaps).
std::vector<MappingGroup> memoryBreakdown(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code error;
  const std::string program = fs::read_symlink(base + "/exe", error).string();
  std::vector<MappingGroup> groups;
  auto groupFor = [&](const std::string& name) -> MappingGroup& {
    for (auto& group : groups) {
      if (group.name == name) return group;
    }
    groups.push_back(MappingGroup{.name = name});
    return groups.back();
  };
  std::ifstream smaps(base + "/smaps");
  std::string current;
  std::string previousName;       // the mapping before this one, as classified
  std::string previousPath;       // its file, when it had one
  std::string previousPermissions;
  unsigned long previousEnd = 0;
  for (std::string line; std::getline(smaps, line);) {
    const auto colon = line.find(':');
    const bool isField = colon != std::string::npos && colon < line.find(' ') &&
                         line.find(" kB") != std::string::npos;
    if (!isField) {
      // "start-end perms offset dev inode   path"
      std::istringstream header(line);
      std::string range, permissions, offset, device, inode, path;
      header >> range >> permissions >> offset >> device >> inode;
      std::getline(header >> std::ws, path);
      const auto dash = range.find('-');
      if (dash == std::string::npos) continue;
      const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
      const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
      std::string name;
      if (path.empty()) {
        const bool adjacent = start == previousEnd;
        if (adjacent && !previousPath.empty() && previousPermissions.starts_with("rw")) {
          name = previousName;  // the file's .bss
        } else if (adjacent && previousPath.empty() && previousPermissions.starts_with("---")) {
          name = "thread stacks";
        } else {
          name = "anonymous";
        }
      } else if (path == program) {
        name = "program";
      } else if (path.starts_with("[")) {
        name = path;
      } else {
        name = fs::path(path).filename().string();
      }
      current = name;
      previousName = name;
      previousPath = path.starts_with("[") ? std::string() : path;
      previousPermissions = permissions;
      previousEnd = end;
      continue;
    }
    const std::string key = line.substr(0, colon);
    const long value = std::stol(line.substr(colon + 1));
    if (current.empty()) continue;
    MappingGroup& group = groupFor(current);
    if (key == "Rss") group.rss += value;
    else if (key == "Pss") group.pss += value;
    else if (key == "Private_Clean") group.privateClean += value;
    else if (key == "Private_Dirty") group.privateDirty += value;
  }
  std::erase_if(groups, [](const MappingGroup& group) { return group.rss == 0; });
  std::ranges::sort(groups, [](const MappingGroup& a, const MappingGroup& b) {
    return a.privateClean + a.privateDirty != b.privateClean + b.privateDirty
               ? a.privateClean + a.privateDirty > b.privateClean + b.privateDirty
               : a.rss > b.rss;
  });
  return groups;
}

// Tab-separated: name, Rss, Pss, Private_Clean, Private_Dirty (kB).
void writeBreakdown(const fs::path& file, const std::vector<MappingGroup>& groups) {
  std::ofstream out(file);
  out << "mapping\trss_kb\tpss_kb\tprivate_clean_kb\tprivate_dirty_kb\n";
  for (const auto& group : groups) {
    out << group.name << '\t' << group.rss << '\t' << group.pss << '\t' << group.privateClean << '\t'
        << group.privateDirty << '\n';
  }
  if (!out) die("cannot write " + file.string());
}

struct IdleOptions {
  std::vector<std::pair<std::string, fs::path>> launchers;
  int seconds = 60;
  fs::path out;
};

int runIdle(const IdleOptions& options) {
  struct Subject {
    std::string label;
    std::unique_ptr<Scratch> scratch;
    std::unique_ptr<Xvfb> server;
    std::unique_ptr<Child> launcher;
    std::unique_ptr<Sxhkd> sxhkd;
    pid_t pid = 0;
    long before = 0;
  };
  std::vector<Subject> subjects;
  for (const auto& [label, program] : options.launchers) {
    // Written back first: pages of a file just built are dirty until they
    // reach the disk, and smaps would count the program's code as its
    // Private_Dirty.
    if (const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    Subject subject;
    subject.label = label;
    subject.scratch = std::make_unique<Scratch>();
    subject.server = std::make_unique<Xvfb>(startXvfb());
    subject.launcher =
        std::make_unique<Child>(program, std::vector<std::string>{}, subject.scratch->environment(subject.server->displayName()));
    if (subject.launcher->waitForError(kRegistered) == 0) {
      die(label + " did not register its shortcut:\n" + subject.launcher->err());
    }
    subject.pid = subject.launcher->pid();
    subjects.push_back(std::move(subject));
  }
  {
    Subject subject;
    subject.label = "sxhkd";
    subject.scratch = std::make_unique<Scratch>();
    subject.server = std::make_unique<Xvfb>(startXvfb());
    subject.sxhkd = std::make_unique<Sxhkd>(subject.scratch->path() / "sxhkd" / "touched",
                                            subject.server->displayName(), subject.scratch->home());
    subject.pid = subject.sxhkd->child().pid();
    subjects.push_back(std::move(subject));
  }
  // Long enough for every start-up to be over (sxhkd says nothing when ready).
  sleepFor(std::chrono::seconds(2));

  for (auto& subject : subjects) subject.before = contextSwitches(subject.pid).value_or(-1);
  sleepFor(std::chrono::seconds(options.seconds));

  std::ofstream out(options.out);
  out << "idle_seconds=" << options.seconds << '\n';
  for (auto& subject : subjects) {
    const long after = contextSwitches(subject.pid).value_or(-1);
    const auto memory = memoryRollup(subject.pid);
    auto value = [&](const char* key) {
      const auto found = memory.find(key);
      return found == memory.end() ? -1L : found->second;
    };
    out << subject.label << ".wakeups=" << (subject.before < 0 || after < 0 ? -1 : after - subject.before) << '\n'
        << subject.label << ".threads=" << threadCount(subject.pid) << '\n'
        << subject.label << ".rss_kb=" << value("Rss") << '\n'
        << subject.label << ".pss_kb=" << value("Pss") << '\n'
        << subject.label << ".private_dirty_kb=" << value("Private_Dirty") << '\n'
        << subject.label << ".private_clean_kb=" << value("Private_Clean") << '\n'
        << subject.label << ".anonymous_kb=" << value("Anonymous") << '\n';
    writeBreakdown(options.out.parent_path() / ("memory-" + subject.label + ".tsv"), memoryBreakdown(subject.pid));
  }
  // Only now, the window being over: was sxhkd's binding live all along?
  for (auto& subject : subjects) {
    if (!subject.sxhkd) continue;
    Keyboard keyboard(subject.server->displayName());
    out << "sxhkd.binding_works=" << (awaitSxhkd(*subject.sxhkd, keyboard) ? 1 : 0) << '\n';
  }
  if (!out) die("cannot write " + options.out.string());
  for (auto& subject : subjects) {
    if (subject.launcher) subject.launcher->terminate();
    if (subject.sxhkd) subject.sxhkd->child().terminate();
  }
  return 0;
}

// --- command line -----------------------------------------------------------------------------------

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ulvo-zuvav-e2e-bench press --bundle DIR [--samples N] --out DIR\n"
               "       ulvo-zuvav-e2e-bench stop --launcher PATH [--samples N] [--label L] --out DIR\n"
               "       ulvo-zuvav-e2e-bench idle --launcher LABEL=PATH... [--seconds S] --out FILE\n"
               "       ulvo-zuvav-e2e-bench launch --bundle DIR --stand-in PATH [--processes N,N...] [--samples N] "
               "[--app-slice yes] --out DIR\n");
  std::exit(2);
}

int positive(const std::string& text) {
  try {
    const int value = std::stoi(text);
    if (value > 0) return value;
  } catch (const std::exception&) {
  }
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "peer") return runPeer();
  if (argc < 2) usage();
  const std::string command = argv[1];
  std::map<std::string, std::vector<std::string>> options;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) usage();
    options[name].push_back(argv[++i]);
  }
  auto single = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second.back();
  };
  auto required = [&](const std::string& name) {
    auto value = single(name);
    if (!value) usage();
    return *value;
  };

  if (command == "press") {
    PressOptions press;
    press.bundle = fs::absolute(required("--bundle"));
    press.out = required("--out");
    if (auto samples = single("--samples")) press.samples = positive(*samples);
    return runPress(press);
  }
  if (command == "launch") {
    LaunchOptions launch;
    launch.bundle = fs::absolute(required("--bundle"));
    launch.standIn = fs::absolute(required("--stand-in"));
    launch.out = required("--out");
    if (auto samples = single("--samples")) launch.samples = positive(*samples);
    if (auto slice = single("--app-slice")) launch.appSlice = *slice == "yes";
    if (auto counts = single("--processes")) {
      launch.processCounts.clear();
      std::istringstream list(*counts);
      for (std::string count; std::getline(list, count, ',');) launch.processCounts.push_back(positive(count));
      if (launch.processCounts.empty()) usage();
    }
    return runLaunch(launch);
  }
  if (command == "stop") {
    StopOptions stop;
    stop.launcher = fs::absolute(required("--launcher"));
    stop.out = required("--out");
    stop.label = single("--label").value_or("");
    if (auto samples = single("--samples")) stop.samples = positive(*samples);
    return runStop(stop);
  }
  if (command == "idle") {
    IdleOptions idle;
    idle.out = required("--out");
    if (auto seconds = single("--seconds")) idle.seconds = positive(*seconds);
    for (const auto& text : options["--launcher"]) {
      const auto equals = text.find('=');
      if (equals == std::string::npos) usage();
      idle.launchers.emplace_back(text.substr(0, equals), fs::absolute(text.substr(equals + 1)));
    }
    if (idle.launchers.empty()) usage();
    return runIdle(idle);
  }
  usage();
}
