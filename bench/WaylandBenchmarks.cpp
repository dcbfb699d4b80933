// What the Wayland back ends cost the user, on real desktops, in one run:
//
//   sway: press -> toggle file visible, against sway's own
//         `bindsym ... exec touch FILE` on the same compositor (what users do
//         today), both also net of the moment sway's binding event reaches an
//         IPC subscriber (the compositor's own share);
//   KDE:  press -> toggle file visible, against a minimal portal client's
//         Activated arrival for a press of its own chord;
//   idle: Private_Dirty (and its anonymous part), PSS, Private_Clean and
//         resident memory, and wake-ups over a quiet window, of
//         the launcher on each back end (portal, sway, none), each beside
//         sxhkd with one binding (on an Xvfb of its own) measured in the
//         same window: what other processes map at that moment decides which
//         pages count as private, so only figures taken together compare.
//
// Every press starts when the key injector (wtype, kwin-fake-key) is spawned,
// so both sides of each comparison carry the same injector cost.
//
//   ulvo-zuvav-wayland-bench --bundle DIR --samples N --idle-seconds S --out FILE.md

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "launcher/support/Xvfb.hpp"
#include "wayland/support/PortalPeers.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kLauncherInBundle =
    "Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher";
const std::filesystem::path kFakeKey = ULVO_ZUVAV_BINARY_DIR "/tests/kwin-fake-key";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double percentile99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Waits for a file to be created or moved into `directory` (inotify),
// returning when it happened.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::filesystem::path& directory) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
  }
  ~DirectoryWatch() { close(fd_); }
  void clear() {
    char buffer[4096];
    while (read(fd_, buffer, sizeof buffer) > 0) {
    }
  }
  std::optional<Clock::time_point> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const auto at = Clock::now();
    clear();
    return at;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until both descriptors have become readable, each time taken when
// its own readiness is seen (not after the other's wait).
std::optional<std::pair<Clock::time_point, Clock::time_point>> whenBothReadable(int first, int second) {
  std::optional<Clock::time_point> a;
  std::optional<Clock::time_point> b;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(a && b) && Clock::now() < deadline) {
    pollfd entries[2] = {{first, static_cast<short>(a ? 0 : POLLIN), 0}, {second, static_cast<short>(b ? 0 : POLLIN), 0}};
    if (poll(entries, 2, 10000) <= 0) break;
    const auto now = Clock::now();
    if (!a && (entries[0].revents & POLLIN)) a = now;
    if (!b && (entries[1].revents & POLLIN)) b = now;
  }
  if (!(a && b)) return std::nullopt;
  return std::pair{*a, *b};
}

std::filesystem::path copyBundle(const std::filesystem::path& from, const std::filesystem::path& work) {
  auto bundle = testsupport::copyBundleUnderOwnIdentifier(from, work, ".bench" + std::to_string(getpid()));
  if (bundle.empty()) {
    std::cerr << "the manifest of " << from << " names no identifier\n";
    std::exit(1);
  }
  // Written back before anything runs from it: a page of a file not yet
  // written to the disk is dirty, and smaps counts it as Private_Dirty of
  // every process that maps it, so a fresh copy's code would read as memory
  // of the launcher's own for the next half minute.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return bundle;
}

std::filesystem::path storeOf(const std::filesystem::path& home) {
  return home / "Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav/UlvoZuvavControl";
}

void killProcessesOf(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::readFile(entry.path() / "cmdline").find(path.string()) != std::string::npos) {
      kill(std::stoi(name), SIGKILL);
    }
  }
}

struct IdleFigures {
  double residentKiB = 0;
  double pssKiB = 0;
  double privateDirtyKiB = 0;
  double anonymousKiB = 0;
  double privateCleanKiB = 0;
  // Shared libraries' clean pages that no other process maps at the moment:
  // private on this machine, shared on a desktop whose other processes run
  // the same library code.
  double libraryCleanKiB = 0;
  long wakeUps = -1;
};

long contextSwitches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

IdleFigures memoryFigures(pid_t pid) {
  IdleFigures figures;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    fields >> key >> kib;
    if (key == "Rss:") figures.residentKiB = kib;
    if (key == "Pss:") figures.pssKiB = kib;
    if (key == "Private_Dirty:") figures.privateDirtyKiB = kib;
    if (key == "Anonymous:") figures.anonymousKiB = kib;
    if (key == "Private_Clean:") figures.privateCleanKiB = kib;
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  bool library = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string permissions, offset, device, inode, path;
      fields >> permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      library = path.find(".so") != std::string::npos;
    } else if (library && first == "Private_Clean:") {
      double kib = 0;
      fields >> kib;
      figures.libraryCleanKiB += kib;
    }
  }
  return figures;
}

// The launcher and sxhkd over the same quiet window.
struct SideBySide {
  IdleFigures launcher;
  IdleFigures sxhkd;
};

SideBySide idleFigures(pid_t launcher, pid_t sxhkd, int seconds) {
  // The window opens once the launcher has settled after what came before
  // it (the main application, ended just now, is noticed by the launcher):
  // half a second without a switch, within five.
  long last = contextSwitches(launcher);
  for (int quiet = 0, polls = 0; quiet < 5 && polls < 50; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = contextSwitches(launcher);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const long launcherBefore = contextSwitches(launcher);
  const long sxhkdBefore = contextSwitches(sxhkd);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  SideBySide figures{memoryFigures(launcher), memoryFigures(sxhkd)};
  figures.launcher.wakeUps = contextSwitches(launcher) - launcherBefore;
  figures.sxhkd.wakeUps = contextSwitches(sxhkd) - sxhkdBefore;
  return figures;
}

// A subscriber to sway's binding events: the moment the compositor has
// dispatched a binding.
class SwayBindingSubscriber {
 public:
  explicit SwayBindingSubscriber(const std::filesystem::path& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::string payload = "[\"binding\"]";
    std::string message = "i3-ipc";
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t type = 2;
    message.append(reinterpret_cast<const char*>(&length), 4).append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    (void)!write(fd_, message.data(), message.size());
    // The subscribe reply.
    char reply[256];
    (void)!read(fd_, reply, sizeof reply);
  }
  ~SwayBindingSubscriber() { close(fd_); }
  int fd() const { return fd_; }
  // Takes what arrived (one event per press).
  void clear() {
    pollfd entry{fd_, POLLIN, 0};
    char buffer[4096];
    while (poll(&entry, 1, 0) > 0 && read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fd_ = -1;
};

struct Row {
  std::string name;
  std::vector<double> samples;
};

std::string rowText(const Row& row) {
  char text[256];
  std::snprintf(text, sizeof text, "| %s | %.3f | %.3f | %zu |", row.name.c_str(), median(row.samples),
                percentile99(row.samples), row.samples.size());
  return text;
}

}  // namespace

// A launcher that never said `line`: why, from its own log, instead of a
// bare failure status.
bool launcherSaid(bool started, const std::filesystem::path& log, std::string_view line, std::string_view where) {
  if (started && waitForText(log, std::string(line))) return true;
  std::cerr << "the launcher " << where << " never logged \"" << line << "\"; its log:\n"
            << testsupport::readFile(log) << "\n";
  return false;
}

int main(int argc, char** argv) {
  std::filesystem::path bundleSource;
  std::filesystem::path out = "docs/performance-wayland.md";
  int samples = 50;
  int idleSeconds = 10;
  std::string command = "scripts/bench.sh";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--bundle") bundleSource = argv[i + 1];
    if (option == "--samples") samples = std::stoi(argv[i + 1]);
    if (option == "--idle-seconds") idleSeconds = std::stoi(argv[i + 1]);
    if (option == "--out") out = argv[i + 1];
    if (option == "--command") command = argv[i + 1];
  }
  if (bundleSource.empty()) {
    std::cerr << "usage: ulvo-zuvav-wayland-bench --bundle DIR [--samples N] [--idle-seconds S] [--out FILE]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> report;
  std::vector<std::pair<std::string, SideBySide>> idle;

  // sxhkd with one binding, idle beside each launcher below.
  testsupport::TemporaryDirectory sxhkdWork;
  auto sxhkdServer = Xvfb::start();
  if (!sxhkdServer) {
    std::cerr << "Xvfb for sxhkd: " << sxhkdServer.error() << "\n";
    return 1;
  }
  const auto sxhkdConfiguration = sxhkdWork.path() / "sxhkdrc";
  std::string binding = "super + shift + space\n    touch ";
  binding += (sxhkdWork.path() / "pressed").string();
  binding += '\n';
  testsupport::writeFile(sxhkdConfiguration, binding);
  auto sxhkd = Process::spawn({"/usr/bin/sxhkd", "-c", sxhkdConfiguration.string()},
                              environmentWith({{"DISPLAY", sxhkdServer->displayName()}, {"WAYLAND_DISPLAY", ""}}),
                              sxhkdWork.path() / "sxhkd.log");
  if (!sxhkd) {
    std::cerr << "sxhkd: " << sxhkd.error() << "\n";
    return 1;
  }

  // --- sway -------------------------------------------------------------------------------------
  {
    testsupport::TemporaryDirectory work;
    auto session = SwaySession::start(work.path());
    if (!session) {
      std::cerr << session.error() << "\n";
      return 1;
    }
    const auto bundle = copyBundle(bundleSource, work.path());
    const auto env = session->clientEnvironment({{"JOURNAL_STREAM", ""}});
    auto launcher = Process::spawn({(bundle / kLauncherInBundle).string()}, env, work.path() / "launcher.log",
                                   SwaySession::kUser);
    if (!launcherSaid(bool(launcher), work.path() / "launcher.log", "Global shortcut registered", "on sway")) return 1;
    const auto queue = storeOf(session->home()) / "launcher-to-app";
    // The first press launches the main application; measure the presses after it.
    session->press({"logo", "shift"}, "space");
    waitForText(storeOf(session->home()) / "demo-app.log", "toggle");
    // The reference: what a sway user binds today.
    const auto touched = work.path() / "touched";
    std::filesystem::create_directories(touched);
    std::filesystem::permissions(touched, std::filesystem::perms::all);
    session->swaymsg({"--", "bindsym", "--no-repeat", "Mod4+Ctrl+space", "exec", "touch", (touched / "t").string()});
    SwayBindingSubscriber subscriber(session->socketPath());
    DirectoryWatch queueWatch(queue);
    DirectoryWatch touchWatch(touched);
    Row ours{"sway: press -> toggle file visible (launcher)", {}};
    Row reference{"sway: press -> file visible (`bindsym ... exec touch`)", {}};
    Row oursNet{"sway: launcher's share (toggle visible - binding event)", {}};
    Row referenceNet{"sway: exec touch's share (file visible - binding event)", {}};
    auto measure = [&](const std::vector<std::string>& modifiers, DirectoryWatch& watch, Row& whole, Row& share) {
      subscriber.clear();
      watch.clear();
      const auto start = Clock::now();
      // The press runs while we watch: wtype is spawned, not waited for first.
      auto injector = Process::spawn({"/usr/bin/wtype", "-M", modifiers[0], "-M", modifiers[1], "-k", "space", "-m",
                                      modifiers[1], "-m", modifiers[0]},
                                     session->clientEnvironment(), work.path() / "wtype.log", SwaySession::kUser);
      const auto times = whenBothReadable(subscriber.fd(), watch.fd());
      if (injector) injector->wait();
      if (!times) return;
      whole.samples.push_back(milliseconds(times->second - start));
      share.samples.push_back(milliseconds(times->second - times->first));
    };
    for (int i = 0; i < samples; ++i) {
      measure({"logo", "shift"}, queueWatch, ours, oursNet);
      std::filesystem::remove(touched / "t");
      measure({"logo", "ctrl"}, touchWatch, reference, referenceNet);
    }
    killProcessesOf(bundle / "Contents/Linux");
    idle.emplace_back("sway", idleFigures(launcher->pid(), sxhkd->pid(), idleSeconds));
    report.push_back(rowText(ours));
    report.push_back(rowText(reference));
    report.push_back(rowText(oursNet));
    report.push_back(rowText(referenceNet));
    char ratio[200];
    std::snprintf(ratio, sizeof ratio, "| sway: launcher / exec touch, medians, end to end: **%.2f×**; shares after the binding event: **%.2f×** | | | |",
                  median(ours.samples) / median(reference.samples),
                  median(oursNet.samples) / median(referenceNet.samples));
    report.push_back(ratio);
  }

  // --- KDE Plasma -------------------------------------------------------------------------------
  {
    testsupport::TemporaryDirectory work;
    auto session = KdeSession::start(work.path());
    if (!session) {
      std::cerr << session.error() << "\n";
      return 1;
    }
    const auto bundle = copyBundle(bundleSource, work.path());
    const auto env = session->clientEnvironment({{"JOURNAL_STREAM", ""}});
    auto launcher = Process::spawn({(bundle / kLauncherInBundle).string()}, env, work.path() / "launcher.log");
    if (!launcherSaid(bool(launcher), work.path() / "launcher.log", "Global shortcut bound by the desktop", "on KDE")) {
      return 1;
    }
    const auto home = work.path() / "home";
    session->press({{kKeyLeftMeta, kKeyLeftShift, kKeySpace}});
    waitForText(storeOf(home) / "demo-app.log", "toggle");
    auto probe = PortalProbe::bind(session->busAddress(), "bench_probe", "CTRL+ALT+K");
    if (!probe) {
      std::cerr << probe.error() << "\n";
      return 1;
    }
    DirectoryWatch queueWatch(storeOf(home) / "launcher-to-app");
    Row ours{"KDE: press -> toggle file visible (launcher, portal)", {}};
    Row reference{"KDE: press -> Activated at a minimal portal client", {}};
    // The injector runs while we wait: spawned, not waited for first.
    auto inject = [&](const std::string& chord) {
      return Process::spawn({kFakeKey.string(), chord}, session->clientEnvironment(), work.path() / "fake-key.log");
    };
    for (int i = 0; i < samples; ++i) {
      queueWatch.clear();
      auto start = Clock::now();
      auto injector = inject("125+42+57");
      if (auto visible = queueWatch.wait()) ours.samples.push_back(milliseconds(*visible - start));
      if (injector) injector->wait();
      start = Clock::now();
      injector = inject("29+56+37");
      if ((*probe)->waitForActivations(i + 1)) reference.samples.push_back(milliseconds(Clock::now() - start));
      if (injector) injector->wait();
    }
    killProcessesOf(bundle / "Contents/Linux");
    idle.emplace_back("GlobalShortcuts portal", idleFigures(launcher->pid(), sxhkd->pid(), idleSeconds));
    report.push_back(rowText(ours));
    report.push_back(rowText(reference));
    char extra[200];
    std::snprintf(extra, sizeof extra, "| KDE: launcher's extra cost over the portal client, medians: **%.3f ms** | | | |",
                  median(ours.samples) - median(reference.samples));
    report.push_back(extra);
  }

  // --- none (a Wayland session offering neither) --------------------------------------------------
  {
    testsupport::TemporaryDirectory work;
    const auto bundle = copyBundle(bundleSource, work.path());
    std::filesystem::create_directories(work.path() / "run");
    std::filesystem::permissions(work.path() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(work.path() / "home");
    const auto env = environmentWith({{"WAYLAND_DISPLAY", "wayland-none"},
                                      {"SWAYSOCK", ""},
                                      {"DISPLAY", ""},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
                                      {"XDG_RUNTIME_DIR", (work.path() / "run").string()},
                                      {"HOME", (work.path() / "home").string()},
                                      {"JOURNAL_STREAM", ""}});
    auto launcher = Process::spawn({(bundle / kLauncherInBundle).string()}, env, work.path() / "launcher.log");
    // Nothing can be bound there: the launcher says so as the last step of
    // its start, and then idles until `ulvo-zuvav-control press` wakes it.
    if (!launcherSaid(bool(launcher), work.path() / "launcher.log", "No global shortcut can be bound here",
                      "without a desktop")) {
      return 1;
    }
    idle.emplace_back("none", idleFigures(launcher->pid(), sxhkd->pid(), idleSeconds));
  }

  std::ofstream md(out);
  md << "# Performance on Wayland desktops\n\n"
     << "Measured by `" << command << "` (bench/WaylandBenchmarks.cpp), " << samples
     << " presses per row, on real desktops: headless sway 1.7 and KDE Plasma 5.27 (KWin --virtual, the KDE portal).\n"
     << "A press starts when the key injector is spawned (wtype on sway, kwin-fake-key on KDE), so both sides of a\n"
     << "comparison carry the same injector cost. \"Visible\" is the inotify event for the file. The two sides of\n"
     << "each comparison are pressed in turn, sample by sample; on a busy machine the KDE medians move by about a\n"
     << "millisecond from run to run, as much as the difference between them.\n\n"
     << "| measurement | median (ms) | p99 (ms) | samples |\n|---|---|---|---|\n";
  for (const auto& line : report) md << line << "\n";
  md << "\nIdle launcher per back end (after binding, with the main application gone), each beside sxhkd with one "
        "binding (on an X server of its own) measured in the same window of "
     << idleSeconds
     << " s, wake-ups counted over it. Private_Dirty is what the process alone holds and the kernel cannot drop "
        "(the goal: at most sxhkd's); Private_Clean, file pages no other process maps at the moment, is "
        "reclaimed by the kernel on its own and moves with what else runs, so it is reported, never targeted; "
        "\"library code\" is its part in shared libraries:\n\n"
        "| back end | process | Private_Dirty (KiB) | of which anonymous (KiB) | PSS (KiB) | Private_Clean (KiB) | "
        "of which library code (KiB) | resident (KiB) | wake-ups | Private_Dirty, launcher / sxhkd |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
  auto row = [&md](const std::string& backEnd, const std::string& process, const IdleFigures& figures,
                   const std::string& ratio) {
    md << "| " << backEnd << " | " << process << " | " << figures.privateDirtyKiB << " | " << figures.anonymousKiB
       << " | " << figures.pssKiB << " | " << figures.privateCleanKiB << " | " << figures.libraryCleanKiB << " | "
       << figures.residentKiB << " | " << figures.wakeUps << " | " << ratio << " |\n";
  };
  for (const auto& [name, figures] : idle) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "**%.2f×**",
                  figures.sxhkd.privateDirtyKiB > 0 ? figures.launcher.privateDirtyKiB / figures.sxhkd.privateDirtyKiB
                                                    : 0.0);
    row(name, "launcher", figures.launcher, ratio);
    row(name, "sxhkd", figures.sxhkd, "");
  }
  md << "\nThe launcher speaks D-Bus itself (the portal back end's connection, the question whether the portal is "
        "there): no D-Bus library is loaded on any back end. Before each sleep it trims its heap.\n";
  md.close();
  std::cout << testsupport::readFile(out);
  return 0;
}
