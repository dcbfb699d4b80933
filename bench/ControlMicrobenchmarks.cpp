// ulvo-zuvav-microbench: the store, the change signal and the JSON forms,
// each beside its floor (bench/floor.c), in one Google Benchmark run.
//
// Every timed operation is measured on its own on the monotonic clock, so
// the counters are medians and 99th percentiles of single operations, not
// of averages. Ours and the floor run in the same iteration, in alternating
// order (counters ours_p50_ns, ours_p99_ns, floor_p50_ns, floor_p99_ns). Setup that is not
// part of the operation (filling a queue, removing what an enqueue wrote,
// making the message's identifier, which the launcher makes before it
// enqueues) is outside the timed part, on both sides alike.
//
//   ulvo-zuvav-microbench [--quick] [Google Benchmark flags]
//
// bench.sh runs it with repetitions in random interleaving, so store and floor
// meet the same machine noise, and quotes the median over repetitions.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"
#include "PairedSamples.hpp"
#include "floor.h"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

// A fresh directory under $TMPDIR for one benchmark run, removed with
// everything in it afterwards. Each side gets its own, built the same way,
// so neither inherits the other's directory history.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ulvo-zuvav-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

UlvoZuvavFileManager& fileManager() { return UlvoZuvavFileManager::defaultManager(); }

// The store's tree in a scratch directory; the floor uses a queue directory
// at the same depth (<scratch>/UlvoZuvavControl/launcher-to-app).
UlvoZuvavControlStore makeStore(const ScratchDirectory& scratch) {
  auto store = UlvoZuvavControlStore::fromRootURL(scratch.path(), fileManager());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().localizedDescription().c_str());
    std::abort();
  }
  return *store;
}

std::filesystem::path makeFloorQueue(const ScratchDirectory& scratch) {
  auto queue = scratch.path() / "UlvoZuvavControl" / "launcher-to-app";
  std::filesystem::create_directories(queue);
  return queue;
}

// --- enqueue -------------------------------------------------------------------

// With `idle`, each side sleeps that long before its enqueue, as the launcher
// has before a key press: file system calls after an idle spell cost several
// times what they cost back to back, on both sides alike.
void enqueuePaired(benchmark::State& state, std::chrono::microseconds idle) {
  const long queued = state.range(0);
  auto rest = [&] {
    if (idle.count() > 0) std::this_thread::sleep_for(idle);
  };
  ScratchDirectory storeScratch;
  ScratchDirectory floorScratch;
  const auto store = makeStore(storeScratch);
  const auto storeQueue = store.queueURL(Direction::launcherToApp);
  const auto floorQueue = makeFloorQueue(floorScratch);
  if (floorFill(storeQueue.c_str(), queued, 1) != 0 || floorFill(floorQueue.c_str(), queued, 1) != 0) {
    state.SkipWithError("cannot fill the queues");
  }
  PairedSamples samples(state);
  char written[4096];
  for (auto _ : state) {
    const UlvoZuvavControlMessage toggle(Kind::toggle, UlvoZuvavUUID::random());
    const std::string uuid = UlvoZuvavUUID::random().uuidString();
    std::int64_t ours = 0;
    std::int64_t floor = 0;
    UlvoZuvavResult<std::filesystem::path> url = std::unexpected(UlvoZuvavControlError::queueFull());
    long listed = -1;
    auto runOurs = [&] {
      rest();
      const std::int64_t start = floorNow();
      url = store.enqueue(toggle, Direction::launcherToApp, fileManager());
      ours = floorNow() - start;
    };
    auto runFloor = [&] {
      rest();
      const std::int64_t start = floorNow();
      listed = floorEnqueue(floorQueue.c_str(), uuid.c_str(), written);
      floor = floorNow() - start;
    };
    samples.runInTurn(runOurs, runFloor);
    if (!url || listed != queued) {
      state.SkipWithError(url ? "the floor's enqueue failed" : url.error().localizedDescription().c_str());
      break;
    }
    ::unlink(url->c_str());
    ::unlink(written);
    samples.add(state, ours, floor);
  }
  samples.publish(state);
}

// --- drain, per file ----------------------------------------------------------------

void drainPaired(benchmark::State& state) {
  const long files = state.range(0);
  ScratchDirectory storeScratch;
  ScratchDirectory floorScratch;
  const auto store = makeStore(storeScratch);
  const auto storeQueue = store.queueURL(Direction::launcherToApp);
  const auto floorQueue = makeFloorQueue(floorScratch);
  PairedSamples samples(state);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    if (floorFill(storeQueue.c_str(), files, seed) != 0 || floorFill(floorQueue.c_str(), files, seed) != 0) {
      state.SkipWithError("cannot fill the queues");
      break;
    }
    seed += static_cast<std::uint64_t>(files);
    std::int64_t ours = 0;
    std::int64_t floor = 0;
    std::size_t drained = 0;
    long taken = 0;
    auto runOurs = [&] {
      const std::int64_t start = floorNow();
      drained = store.drain(Direction::launcherToApp, fileManager()).size();
      ours = floorNow() - start;
    };
    auto runFloor = [&] {
      const std::int64_t start = floorNow();
      taken = floorDrain(floorQueue.c_str());
      floor = floorNow() - start;
    };
    samples.runInTurn(runOurs, runFloor);
    if (static_cast<long>(drained) != files || taken != files) {
      state.SkipWithError("a drain took a different number of files");
      break;
    }
    samples.add(state, ours / files, floor / files);
  }
  samples.publish(state);
}

// --- the JSON forms -------------------------------------------------------------------

// Too quick to time one by one: each sample is the mean of a batch.
constexpr int kCodecBatch = 64;

template <class Operation>
void timeInBatches(benchmark::State& state, Operation&& operation) {
  Samples samples(state);
  for (auto _ : state) {
    const std::int64_t start = floorNow();
    for (int i = 0; i < kCodecBatch; ++i) operation();
    const std::int64_t each = (floorNow() - start) / kCodecBatch;
    samples.add(each);
    state.SetIterationTime(static_cast<double>(each) / 1e9);
  }
  samples.publish(state);
}

const UlvoZuvavUUID kIdentifier = *UlvoZuvavUUID::fromString("3F2504E0-4F89-41D3-9A0C-0305E82C3301");

void messageEncode(benchmark::State& state) {
  const UlvoZuvavControlMessage message(Kind::toggle, kIdentifier);
  timeInBatches(state, [&] {
    auto text = message.encode();
    benchmark::DoNotOptimize(text);
  });
}

void messageDecode(benchmark::State& state) {
  const std::string text = UlvoZuvavControlMessage(Kind::toggle, kIdentifier).encode();
  timeInBatches(state, [&] {
    auto message = UlvoZuvavControlMessage::decode(text);
    benchmark::DoNotOptimize(message);
  });
}

void configurationEncode(benchmark::State& state) {
  const UlvoZuvavControlConfiguration configuration(UlvoZuvavShortcutChord::optionCommandSpace);
  timeInBatches(state, [&] {
    auto text = configuration.encode();
    benchmark::DoNotOptimize(text);
  });
}

void configurationDecode(benchmark::State& state) {
  const std::string text = UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::optionCommandSpace).encode();
  timeInBatches(state, [&] {
    auto configuration = UlvoZuvavControlConfiguration::decode(text);
    benchmark::DoNotOptimize(configuration);
  });
}

// --- the change signal between two processes --------------------------------------------

enum class SignalSide { ours, floor };

// A child process that observes the signal and answers every wake-up with
// the monotonic time at which its handler ran (ours: the observer's handler
// on its main actor; the floor: read(2) returning from a bare inotify fd).
class SignalObserverProcess {
 public:
  SignalObserverProcess(SignalSide side, const std::filesystem::path& directory) {
    int ready[2];
    int reply[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(reply[0]);
      ::_exit(side == SignalSide::ours ? runOurs(directory, ready[1], reply[1])
                                        : floorInotifyReader(directory.c_str(), ready[1], reply[1]));
    }
    ::close(ready[1]);
    ::close(reply[1]);
    replyFd_ = reply[0];
    char one = 0;
    isReady_ = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
  }
  ~SignalObserverProcess() {
    ::close(replyFd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SignalObserverProcess(const SignalObserverProcess&) = delete;
  SignalObserverProcess& operator=(const SignalObserverProcess&) = delete;

  bool isReady() const { return isReady_; }

  // The handler's time for the next wake-up; 0 when none came within the
  // safety net of five seconds.
  std::int64_t awaitWakeUp() const {
    pollfd entry{replyFd_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return 0;
    std::int64_t woken = 0;
    return ::read(replyFd_, &woken, sizeof woken) == static_cast<ssize_t>(sizeof woken) ? woken : 0;
  }

 private:
  static int runOurs(const std::filesystem::path& directory, int readyFd, int replyFd) {
    auto mainActor = makeUlvoZuvavEpollMainActor();
    auto center = makeUlvoZuvavInotifyCenter(directory, *mainActor);
    auto observer = UlvoZuvavDarwinObserver::make(
        [&] {
          const std::int64_t woken = floorNow();
          if (::write(replyFd, &woken, sizeof woken) != static_cast<ssize_t>(sizeof woken)) mainActor->stop();
        },
        *center, *mainActor);
    observer->start();
    const char one = 1;
    if (::write(readyFd, &one, 1) != 1) return 1;
    mainActor->run();
    return 0;
  }

  pid_t pid_ = -1;
  int replyFd_ = -1;
  bool isReady_ = false;
};

void signalPaired(benchmark::State& state) {
  ScratchDirectory scratch;
  const auto oursDirectory = scratch.path() / "ours";
  const auto floorDirectory = scratch.path() / "floor";
  ::mkdir(oursDirectory.c_str(), 0700);
  ::mkdir(floorDirectory.c_str(), 0700);
  SignalObserverProcess oursObserver(SignalSide::ours, oursDirectory);
  SignalObserverProcess floorObserver(SignalSide::floor, floorDirectory);
  if (!oursObserver.isReady() || !floorObserver.isReady()) {
    state.SkipWithError("an observing process did not start");
    return;
  }
  // The posting side: our center (which posts without a loop of its own) or
  // the floor's open-and-close, the same two system calls.
  auto mainActor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(oursDirectory, *mainActor);
  const int floorDirectoryFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(UlvoZuvavControlConstants::signalName);
  // A pause before each post, so the observer is asleep when it comes, as
  // it is when a key press arrives.
  const timespec pause{0, 200'000};
  PairedSamples samples(state);
  for (auto _ : state) {
    std::int64_t ours = 0;
    std::int64_t floor = 0;
    auto runOurs = [&] {
      ::nanosleep(&pause, nullptr);
      const std::int64_t start = floorNow();
      UlvoZuvavDarwinSignal::post(*center);
      const std::int64_t woken = oursObserver.awaitWakeUp();
      ours = woken == 0 ? 0 : woken - start;
    };
    auto runFloor = [&] {
      ::nanosleep(&pause, nullptr);
      const std::int64_t start = floorNow();
      floorInotifyPost(floorDirectoryFd, name.c_str());
      const std::int64_t woken = floorObserver.awaitWakeUp();
      floor = woken == 0 ? 0 : woken - start;
    };
    samples.runInTurn(runOurs, runFloor);
    if (ours == 0 || floor == 0) {
      state.SkipWithError("no wake-up within five seconds");
      break;
    }
    samples.add(state, ours, floor);
  }
  samples.publish(state);
  ::close(floorDirectoryFd);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader gone away must show as a failed write, not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  bool quick = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quick") {
      quick = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  const benchmark::IterationCount scale = quick ? 4 : 1;

  auto timed = [](benchmark::internal::Benchmark* benchmark, benchmark::IterationCount iterations) {
    benchmark->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
  };
  timed(benchmark::RegisterBenchmark("enqueue", enqueuePaired, std::chrono::microseconds(0))->Arg(0)->Arg(64)->Arg(255),
        3000 / scale);
  timed(benchmark::RegisterBenchmark("enqueue-after-idle", enqueuePaired, std::chrono::microseconds(20'000))->Arg(0),
        60 / scale);
  timed(benchmark::RegisterBenchmark("drain", drainPaired)->Arg(1), 3000 / scale);
  timed(benchmark::RegisterBenchmark("drain", drainPaired)->Arg(256), 40 / scale);
  timed(benchmark::RegisterBenchmark("signal", signalPaired), 1000 / scale);
  for (auto* benchmark : {benchmark::RegisterBenchmark("codec/message-encode", messageEncode),
                          benchmark::RegisterBenchmark("codec/message-decode", messageDecode),
                          benchmark::RegisterBenchmark("codec/configuration-encode", configurationEncode),
                          benchmark::RegisterBenchmark("codec/configuration-decode", configurationDecode)}) {
    benchmark->Iterations(2000 / scale)->UseManualTime()->Unit(benchmark::kNanosecond);
  }

  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
