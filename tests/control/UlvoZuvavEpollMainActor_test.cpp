/*
 * Tests the epoll-based main actor. The actor runs tasks posted from any thread in each poster's
 * order, and calls readiness callbacks for watched descriptors. It calls an idle handler before
 * each sleep that follows work, and turns SIGTERM and SIGINT into a handler call. Each test posts
 * or watches first, then runs the loop through runLoop, which the tests expect to return true once
 * stop() has ended it. Some tests read the kernel's view of the thread, its current syscall or its
 * signal mask, to check how the loop sleeps and what it leaves behind.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "control/support/LoopTestSupport.hpp"

namespace {

using testsupport::runLoop;
using testsupport::stopAfterQueuedTasks;

struct Pipe {
  Pipe() {
    int fds[2];
    // The pipe is non-blocking, so the drain loops in the callbacks end when read fails with
    // EAGAIN instead of hanging.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
    // Both ends are set to -1 so that the destructor, after an explicit close, does not close
    // numbers that may since belong to another descriptor.
    readEnd = writeEnd = -1;
  }
  // One byte keeps the read end readable until it is drained.
  void fill() const { ASSERT_EQ(::write(writeEnd, "x", 1), 1); }
  int readEnd = -1;
  int writeEnd = -1;
};

TEST(UlvoZuvavEpollMainActor, RunsTasksFromSeveralThreadsOnTheMainThreadInEachPostersOrder) {
  auto actor = makeUlvoZuvavEpollMainActor();
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 400;
  // Only tasks touch these, and only on the loop's thread, so no locking is needed. The three
  // flags detect a task that runs off that thread or inside another task.
  std::vector<std::pair<int, int>> ran;  // main thread only
  bool overlapped = false;
  bool offMainThread = false;
  bool running = false;

  std::latch start(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kTasksPerThread; ++i) {
        actor->post([&, t, i] {
          overlapped = overlapped || running;
          offMainThread = offMainThread || !actor->isMainThread();
          running = true;
          ran.emplace_back(t, i);
          // The 1600th task (kThreads times kTasksPerThread) stops the loop, so every task has run
          // by the time runLoop returns.
          if (ran.size() == kThreads * kTasksPerThread) actor->stop();
          running = false;
        });
      }
    });
  }
  // The posters wait for each other at the latch, not for the loop, so they may still be posting
  // while the loop runs.
  bool stoppedByTasks = runLoop(*actor);
  for (auto& poster : posters) poster.join();

  ASSERT_TRUE(stoppedByTasks);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offMainThread);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kTasksPerThread));
  // next[t] is the index expected next from thread t. For example, after (2,0) and (2,1) it is 2,
  // so a later (2,3) fails. Tasks from different threads may interleave, but each poster's own
  // order must hold.
  std::vector<int> next(kThreads, 0);
  for (auto [thread, index] : ran) {
    ASSERT_EQ(index, next[static_cast<std::size_t>(thread)]) << "thread " << thread;
    ++next[static_cast<std::size_t>(thread)];
  }
}

TEST(UlvoZuvavEpollMainActor, TaskPostedByATaskRunsAfterEverythingAlreadyQueued) {
  auto actor = makeUlvoZuvavEpollMainActor();
  std::string order;
  actor->post([&] {
    order += 'a';
    // 'b' is already queued when this is posted, so 'c' goes to the back and the result is "abc",
    // not "acb".
    actor->post([&] {
      order += 'c';
      actor->stop();
    });
  });
  actor->post([&] { order += 'b'; });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, "abc");
}

TEST(UlvoZuvavEpollMainActor, TaskPostedByADescriptorCallbackRunsBeforeTheLoopSleepsAgain) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe pipe;
  std::string order;
  actor->watchReadable(pipe.readEnd, [&] {
    char byte;
    while (::read(pipe.readEnd, &byte, 1) == 1) order += byte;
    // This task is posted from the descriptor callback and must run in the same turn, giving "x!",
    // before the loop sleeps with nothing left to wake it.
    actor->post([&] {
      order += '!';
      actor->stop();
    });
  });
  pipe.fill();
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, "x!");
  // Outside run() a post still wakes the next run.
  actor->post([&] {
    order += '?';
    actor->stop();
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, "x!?");
}

// The owner's chance to give back what the work touched: once before each
// sleep that follows work (after the tasks that work posted), never twice in
// a row while nothing happens.
TEST(UlvoZuvavEpollMainActor, TheIdleHandlerRunsBeforeEachSleepThatFollowsWork) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe pipe;
  std::string order;
  actor->watchReadable(pipe.readEnd, [&] {
    char byte;
    while (::read(pipe.readEnd, &byte, 1) == 1) order += byte;
    actor->post([&] { order += '!'; });
  });
  actor->onIdle([&] {
    // The first idle call comes before the first sleep, makes order ".", and fills the pipe. The
    // wake reads "x", and its task adds "!". The idle call after that work adds "." and stops,
    // which gives ".x!.".
    order += '.';
    if (order == ".") {
      pipe.fill();  // work that the coming sleep wakes for
    } else {
      actor->stop();
    }
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, ".x!.");
  // Removed, it is not called again.
  actor->onIdle({});
  actor->post([&] {
    order += '?';
    actor->stop();
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, ".x!.?");
}

TEST(UlvoZuvavEpollMainActor, TasksThatKeepPostingTasksDoNotStarveDescriptors) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe pipe;
  bool readable = false;
  int spins = 0;
  // Each spin posts the next one, so the task queue never empties. Only a loop that still polls
  // descriptors while tasks keep coming lets the pipe callback set readable.
  std::function<void()> spin = [&] {
    ++spins;
    if (readable) {
      actor->stop();
      return;
    }
    actor->post(spin);
  };
  actor->watchReadable(pipe.readEnd, [&] {
    char byte;
    while (::read(pipe.readEnd, &byte, 1) == 1) {
    }
    readable = true;
  });
  pipe.fill();
  actor->post(spin);
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_TRUE(readable);
  // Fewer than 1000 spins shows that the descriptor was served early, not merely when the task
  // chain ended.
  EXPECT_LT(spins, 1000);
}

TEST(UlvoZuvavEpollMainActor, StopInATaskLeavesAfterThatTaskAndKeepsTheRestForTheNextRun) {
  auto actor = makeUlvoZuvavEpollMainActor();
  std::string order;
  // The stop takes effect after this task. '2' and '3' stay queued, and the next run executes them
  // until '3' stops it.
  actor->post([&] {
    order += '1';
    actor->stop();
  });
  actor->post([&] { order += '2'; });
  actor->post([&] {
    order += '3';
    actor->stop();
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, "1");
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(order, "123");
}

TEST(UlvoZuvavEpollMainActor, StopBeforeRunMakesTheNextRunReturnAtOnce) {
  auto actor = makeUlvoZuvavEpollMainActor();
  // A stop made with no run in progress is remembered, and it ends the next run at once.
  actor->stop();
  EXPECT_TRUE(runLoop(*actor));
  // Consumed: the run after that sleeps until told again.
  bool ran = false;
  actor->post([&] {
    ran = true;
    actor->stop();
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_TRUE(ran);
}

// What the idle loop is blocked in, read from the kernel: the syscall number
// and its arguments, or nothing while the thread is running.
std::optional<std::vector<std::uint64_t>> blockedSyscall(pid_t thread) {
  // While blocked, the file reads as the syscall number, six arguments, the stack pointer and the
  // program counter. stoull with base 0 takes both the decimal number and the 0x-prefixed hex
  // fields.
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string line;
  if (!std::getline(file, line) || line == "running") return std::nullopt;
  std::istringstream fields(line);
  std::vector<std::uint64_t> values;
  std::string field;
  while (fields >> field) values.push_back(std::stoull(field, nullptr, 0));
  return values;
}

bool isEpollWait(std::uint64_t number) {
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (number == SYS_epoll_pwait2) return true;
#endif
  return number == SYS_epoll_pwait;
}

TEST(UlvoZuvavEpollMainActor, SleepsInEpollWaitWithoutTimeoutUntilStoppedFromAnotherThread) {
  if (!std::ifstream("/proc/self/task/" + std::to_string(::gettid()) + "/syscall")) {
    GTEST_SKIP() << "this kernel does not show a thread's current syscall";
  }
  auto actor = makeUlvoZuvavEpollMainActor();
  pid_t mainThread = ::gettid();
  std::optional<std::vector<std::uint64_t>> seen;
  std::thread stopper([&] {
    // Wait until the loop is asleep, then look at how it sleeps. The deadline
    // is only a safety net for a loop that never sleeps.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the main thread is seen blocked in an epoll wait. The 20-second deadline only
    // bounds a loop that never sleeps.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      auto syscall = blockedSyscall(mainThread);
      if (syscall && !syscall->empty() && isEpollWait((*syscall)[0])) seen = syscall;
      std::this_thread::yield();
    }
    actor->stop();
  });
  bool stoppedByThread = runLoop(*actor);
  stopper.join();

  ASSERT_TRUE(stoppedByThread);
  ASSERT_TRUE(seen) << "the idle loop was never seen in epoll_wait";
  ASSERT_GE(seen->size(), 5u);
  // Index 4 is the fourth argument. For epoll_wait and epoll_pwait it is the timeout in
  // milliseconds. For epoll_pwait2 it is a timespec pointer, where null means wait without limit.
  std::uint64_t timeout = (*seen)[4];
#ifdef SYS_epoll_pwait2
  if ((*seen)[0] == SYS_epoll_pwait2) {
    EXPECT_EQ(timeout, 0u) << "epoll_pwait2 with a timeout";
    return;
  }
#endif
  // An int argument: only the register's low half is meaningful.
  EXPECT_EQ(static_cast<std::int32_t>(timeout & 0xffffffffu), -1) << "the idle loop must not wake on a timer";
}

bool isBlocked(int signal) {
  sigset_t mask;
  // A null new set with SIG_BLOCK leaves the mask unchanged and only reads it.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

TEST(UlvoZuvavEpollMainActor, TerminationSignalsBecomeAHandlerCallOnTheLoop) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    // The signal must start unblocked, or the check below could not show that the actor blocks it.
    ASSERT_FALSE(isBlocked(signal));
    {
      auto actor = makeUlvoZuvavEpollMainActor();
      std::vector<int> received;
      bool onMainThread = false;
      actor->onTerminationSignal([&](int number) {
        received.push_back(number);
        onMainThread = actor->isMainThread();
        actor->stop();
      });
      // Blocking happens as soon as the handler is set, before any run. raise then leaves the
      // signal pending for the loop to read.
      EXPECT_TRUE(isBlocked(signal));
      // Without the signalfd the default action would end the test program.
      ASSERT_EQ(::raise(signal), 0);
      ASSERT_TRUE(runLoop(*actor));
      EXPECT_EQ(received, std::vector<int>{signal});
      EXPECT_TRUE(onMainThread);
    }
    EXPECT_FALSE(isBlocked(signal)) << "the destroyed actor left the signal blocked";
  }
}

TEST(UlvoZuvavEpollMainActor, TerminationSignalsIgnoredByTheParentStillArrive) {
  // As a shell starts a background job: SIGINT ignored.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    // SIG_IGN is set before the actor is created. The signal must still reach the handler.
    std::signal(signal, SIG_IGN);
    auto actor = makeUlvoZuvavEpollMainActor();
    std::vector<int> received;
    actor->onTerminationSignal([&](int number) {
      received.push_back(number);
      actor->stop();
    });
    ASSERT_EQ(::raise(signal), 0);
    ASSERT_TRUE(runLoop(*actor));
    EXPECT_EQ(received, std::vector<int>{signal});
  }
}

TEST(UlvoZuvavEpollMainActor, ReadableDescriptorCallsItsCallbackWhichMayUnwatchItself) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe pipe;
  pipe.fill();
  int calls = 0;
  // The watch is set on an already readable pipe that is never drained.
  actor->watchReadable(pipe.readEnd, [&] {
    ++calls;
    // Destroys this very callback; still readable, so a leftover watch
    // would call again before the stop below runs.
    actor->unwatch(pipe.readEnd);
    // The stop is posted from a task, so the loop gets one more turn. In that turn, a watch that
    // had survived unwatch would fire again and make calls 2.
    actor->post([&] { stopAfterQueuedTasks(*actor); });
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(calls, 1);
}

TEST(UlvoZuvavEpollMainActor, WatchingAgainReplacesTheCallback) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe pipe;
  pipe.fill();
  std::string calls;
  actor->watchReadable(pipe.readEnd, [&] { calls += "old"; });
  // The same descriptor is watched a second time, and the second callback replaces the first, so
  // "old" never runs.
  actor->watchReadable(pipe.readEnd, [&] {
    calls += "new";
    actor->unwatch(pipe.readEnd);
    actor->stop();
  });
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(calls, "new");
}

// Two descriptors ready in the same wake-up. Whichever callback runs first
// unwatches and closes the other and watches a fresh pipe that (being the
// lowest free numbers) takes over the closed descriptor: the readiness already
// collected for the old one must reach neither the old nor the new callback.
TEST(UlvoZuvavEpollMainActor, DescriptorUnwatchedWhileItsReadinessIsPendingGetsNoCall) {
  auto actor = makeUlvoZuvavEpollMainActor();
  Pipe first;
  Pipe second;
  first.fill();
  second.fill();
  int callbacksRun = 0;
  int newcomerCalls = 0;
  std::optional<Pipe> newcomer;
  bool reusedNumber = false;

  // Whichever callback runs first unwatches both pipes, closes the other one and opens a fresh
  // pipe. The fresh pipe is never filled, so any call to it could only come from the closed
  // descriptor's leftover readiness.
  auto takeOver = [&](Pipe& self, Pipe& other) {
    ++callbacksRun;
    int otherNumber = other.readEnd;
    actor->unwatch(self.readEnd);
    actor->unwatch(other.readEnd);
    other.closeBoth();
    newcomer.emplace();
    reusedNumber = newcomer->readEnd == otherNumber;
    actor->watchReadable(newcomer->readEnd, [&] { ++newcomerCalls; });
    stopAfterQueuedTasks(*actor);
  };
  actor->watchReadable(first.readEnd, [&] { takeOver(first, second); });
  actor->watchReadable(second.readEnd, [&] { takeOver(second, first); });
  ASSERT_TRUE(runLoop(*actor));

  // Both pipes were ready, yet only one callback may run, because the other pipe's readiness was
  // collected before its unwatch.
  EXPECT_EQ(callbacksRun, 1);
  EXPECT_EQ(newcomerCalls, 0);
  EXPECT_TRUE(reusedNumber) << "the fresh pipe did not reuse the number; the check above is weaker";
  // The pipe is unwatched here because newcomer, declared last, is destroyed first and closes the
  // descriptor.
  actor->unwatch(newcomer->readEnd);
}

TEST(UlvoZuvavEpollMainActor, DescriptorTheKernelCannotWatchIsIgnoredAndTheLoopGoesOn) {
  auto actor = makeUlvoZuvavEpollMainActor();
  // A regular file cannot be polled: epoll refuses it.
  int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  bool called = false;
  // epoll refuses the regular file, so the callback is never called, unwatch finds nothing to
  // remove, and the loop still runs and stops normally.
  actor->watchReadable(file, [&] { called = true; });
  actor->unwatch(file);
  actor->unwatch(12345);  // never watched
  stopAfterQueuedTasks(*actor);
  EXPECT_TRUE(runLoop(*actor));
  EXPECT_FALSE(called);
  ::close(file);
}

TEST(UlvoZuvavEpollMainActor, SharedActorIsOneObjectBoundToTheFirstThreadThatAsks) {
  // The first call binds the shared actor to the calling thread. Calls made later from another
  // thread return the same object but do not count as main.
  UlvoZuvavMainActor& shared = UlvoZuvavMainActor::shared();
  EXPECT_EQ(&shared, &UlvoZuvavMainActor::shared());
  EXPECT_TRUE(shared.isMainThread());
  bool otherThreadIsMain = true;
  UlvoZuvavMainActor* seenFromThere = nullptr;
  std::thread([&] {
    seenFromThere = &UlvoZuvavMainActor::shared();
    otherThreadIsMain = seenFromThere->isMainThread();
  }).join();
  EXPECT_EQ(seenFromThere, &shared);
  EXPECT_FALSE(otherThreadIsMain);
}

}  // namespace
