// ulvo-zuvav-running-bench: the cold press, where the main application does
// not run, beside its floor (bench/floor-processes.c), with 100 and 1,000
// extra processes of the user.
//
//   runningScan/N   the running check's look at every process (ours: the
//                   workspace's running check for an identifier nothing
//                   runs; floor: list /proc, readlinkat of each exe).
//                   Counters ours_/floor_ p50 and p99 per process (ns),
//                   and the processes listed.
//   coldPress/N     press -> the main application's first instruction
//                   (ours: enqueue, post, the running check, the launch
//                   through the workspace; floor: enqueue, post, the scan,
//                   posix_spawn). Counters ours_/floor_ p50 and p99 (ns).
//
// Ours and the floor run in the same iteration in alternating order, so
// both meet the same machine.
//
//   ulvo-zuvav-running-bench [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"
#include "PairedSamples.hpp"
#include "floor-processes.h"
#include "floor.h"
#include "linux/LauncherLinuxWorkspace.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

constexpr const char* kStandIn = ULVO_ZUVAV_STAND_IN_APP;
constexpr const char* kNothingRuns = "com.example.nothing-runs-this";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ulvo-zuvav-running-bench: %s\n", what.c_str());
  std::exit(1);
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/ulvo-zuvav-running-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `count` processes of this user that wait for SIGKILL (the stand-in with
// --stay), ended by pid when this goes.
class ExtraProcesses {
 public:
  explicit ExtraProcesses(long count) {
    for (long i = 0; i < count; ++i) {
      char* argv[] = {const_cast<char*>(kStandIn), const_cast<char*>("--stay"), nullptr};
      char* envp[] = {nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, kStandIn, nullptr, nullptr, argv, envp) != 0) die("cannot start the extra processes");
      pids_.push_back(pid);
    }
  }
  ~ExtraProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
  }

 private:
  std::vector<pid_t> pids_;
};

LauncherLinuxWorkspace::Options noManager() {
  LauncherLinuxWorkspace::Options options;
  options.appSlice = "/nonexistent/app.slice";
  return options;
}

void runningScan(benchmark::State& state) {
  ExtraProcesses extra(state.range(0));
  LauncherLinuxWorkspace workspace(noManager());
  PairedSamples samples(state);
  long listed = 0;
  for (auto _ : state) {
    std::int64_t ours = 0;
    std::int64_t floor = 0;
    bool found = false;
    auto runOurs = [&] {
      const std::int64_t start = floorNow();
      found = workspace.runningApplication(kNothingRuns).has_value();
      ours = floorNow() - start;
    };
    auto runFloor = [&] {
      const std::int64_t start = floorNow();
      listed = floorScanProcesses("/proc");
      floor = floorNow() - start;
    };
    samples.runInTurn(runOurs, runFloor);
    if (found || listed <= 0) {
      state.SkipWithError("the scan found something, or nothing to list");
      break;
    }
    samples.add(state, ours, floor);
  }
  // Per process: both sides listed the same /proc.
  samples.publish(state, static_cast<double>(listed));
  state.counters["processes"] = static_cast<double>(listed);
}

// Waits for the stand-in's start file in the watched directory and returns
// the time it took at its first instruction.
std::int64_t awaitStart(int inotifyFd, const fs::path& directory, pid_t& pid) {
  for (;;) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;
      std::ifstream in(entry.path());
      long long started = 0;
      in >> pid >> started;
      fs::remove(entry.path());
      return started;
    }
    alignas(inotify_event) char buffer[4096];
    if (::read(inotifyFd, buffer, sizeof buffer) < 0 && errno != EINTR) die("inotify read failed");
  }
}

// Until the process is gone from /proc: the workspace reaps its own
// children on a thread of its own.
void awaitGone(pid_t pid) {
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd exited{pidFd, POLLIN, 0};
    while (::poll(&exited, 1, 10'000) < 0 && errno == EINTR) {
    }
    ::close(pidFd);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  while (::access(proc.c_str(), F_OK) == 0) ::sched_yield();
}

void coldPress(benchmark::State& state) {
  ExtraProcesses extra(state.range(0));
  Scratch scratch;
  // The main application's bundle, its program the stand-in.
  const fs::path bundle = scratch.path() / "Main.app";
  fs::create_directories(bundle / "Contents/Linux");
  std::ofstream(bundle / "Contents/Info.desktop")
      << "[Desktop Entry]\nX-Bundle-Identifier=com.example.running-bench\nX-Bundle-Executable=Contents/Linux/App\n";
  const fs::path program = bundle / "Contents/Linux/App";
  fs::copy_file(kStandIn, program);
  fs::permissions(program, fs::perms(0755));
  const fs::path started = scratch.path() / "started";
  fs::create_directory(started);
  ::setenv("ULVO_ZUVAV_BENCH_STARTED_DIR", started.c_str(), 1);
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC);
  if (inotifyFd < 0 || ::inotify_add_watch(inotifyFd, started.c_str(), IN_MOVED_TO) < 0) die("inotify failed");

  auto store = UlvoZuvavControlStore::fromRootURL(scratch.path() / "ours", UlvoZuvavFileManager::defaultManager());
  if (!store) die("store: " + store.error().localizedDescription());
  fs::create_directories(scratch.path() / "ours-notify");
  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(scratch.path() / "ours-notify", *actor);
  const fs::path floorQueue = scratch.path() / "floor/UlvoZuvavControl/launcher-to-app";
  fs::create_directories(floorQueue);
  fs::create_directories(scratch.path() / "floor-notify");
  const int floorNotify = ::open((scratch.path() / "floor-notify").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  LauncherLinuxWorkspace workspace(noManager());
  PairedSamples samples(state);
  char written[4096];
  for (auto _ : state) {
    const UlvoZuvavControlMessage toggle(Kind::toggle, UlvoZuvavUUID::random());
    const std::string uuid = UlvoZuvavUUID::random().uuidString();
    std::int64_t ours = 0;
    std::int64_t floor = 0;
    auto runOurs = [&] {
      const std::int64_t start = floorNow();
      const auto queued = store->enqueue(toggle, Direction::launcherToApp, UlvoZuvavFileManager::defaultManager());
      if (!queued) die("enqueue: " + queued.error().localizedDescription());
      UlvoZuvavDarwinSignal::post(*center);
      auto identifier = workspace.bundleIdentifier(bundle);
      if (!identifier || workspace.runningApplication(*identifier)) die("the application runs already");
      workspace.openApplication(bundle, {false, false}, [](std::optional<long> error) {
        if (error) die("launch failed: " + std::to_string(*error));
      });
      pid_t pid = 0;
      ours = awaitStart(inotifyFd, started, pid) - start;
      awaitGone(pid);
      ::unlink(queued->c_str());
    };
    auto runFloor = [&] {
      const std::int64_t start = floorNow();
      if (floorEnqueue(floorQueue.c_str(), uuid.c_str(), written) < 0) die("floor enqueue failed");
      floorInotifyPost(floorNotify, "changed");
      floorScanProcesses("/proc");
      const pid_t child = floorSpawn(program.c_str());
      if (child < 0) die("floor spawn failed");
      pid_t pid = 0;
      floor = awaitStart(inotifyFd, started, pid) - start;
      while (::waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
      }
      ::unlink(written);
    };
    samples.runInTurn(runOurs, runFloor);
    samples.add(state, ours, floor);
  }
  samples.publish(state);
  ::close(floorNotify);
  ::close(inotifyFd);
  ::unsetenv("ULVO_ZUVAV_BENCH_STARTED_DIR");
}

BENCHMARK(runningScan)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(coldPress)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
