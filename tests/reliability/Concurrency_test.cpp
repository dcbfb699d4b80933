// Two processes on one queue, as the protocol has them: a writer process
// enqueues a long run of messages, backing off when the queue is full, and
// this process drains it with the real drain. Each side sleeps in its own
// epoll loop and is woken only by the other's change signal (real inotify on
// a private notification directory): the writer posts after each enqueue,
// the reader after each drain that took something. Nobody polls. Every
// message must arrive exactly once, in the order it was enqueued.
//
// A reader that keeps up would never let the queue fill, so now and then
// the reader turns busy: it lets wake-ups pass until the writer, left
// alone, has filled the queue and backed off. The writer says so on a pipe
// meant for the test alone; its way back to work is the reader's signal.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "reliability/support/Reliability.hpp"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

UlvoZuvavControlMessage message(std::uint64_t run, std::uint64_t sequence) {
  static constexpr Kind kinds[] = {Kind::configure, Kind::prepareStop, Kind::terminate};
  return UlvoZuvavControlMessage(kinds[sequence % 3], reliability::sequencedIdentifier(run, sequence));
}

// Stops a loop that was never woken as it should be; a timer descriptor in
// the loop, so the safety net is not a second thread. Never what is measured.
class LoopSafetyNet {
 public:
  LoopSafetyNet(UlvoZuvavMainActor& actor, std::chrono::seconds after) : actor_(actor) {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec expiry{};
    expiry.it_value.tv_sec = after.count();
    ::timerfd_settime(fd_, 0, &expiry, nullptr);
    actor_.watchReadable(fd_, [this] {
      fired_ = true;
      actor_.stop();
    });
  }
  ~LoopSafetyNet() {
    actor_.unwatch(fd_);
    ::close(fd_);
  }
  LoopSafetyNet(const LoopSafetyNet&) = delete;
  LoopSafetyNet& operator=(const LoopSafetyNet&) = delete;
  bool fired() const { return fired_; }

 private:
  UlvoZuvavMainActor& actor_;
  int fd_ = -1;
  bool fired_ = false;
};

struct WriterFigures {
  std::uint64_t enqueued = 0;
  std::uint64_t backOffs = 0;  // queueFull answers
  std::uint64_t wakeUps = 0;
};

// What the writer tells the test on its event pipe.
constexpr char kBackedOff = 'F';
constexpr char kFinished = 'D';

// The writer process: enqueue until the queue is full, then sleep until the
// next signal. Its own posts wake it as well (a notification reaches the
// poster too); such a wake-up finds the queue still full and sleeps again.
int runWriter(const UlvoZuvavControlStore& store, const std::filesystem::path& notifications, std::uint64_t run,
              std::uint64_t total, int eventFd, int reportFd) {
  auto& files = UlvoZuvavFileManager::defaultManager();
  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(notifications, *actor);
  WriterFigures figures;
  int failure = 0;
  auto pump = [&] {
    while (figures.enqueued < total) {
      auto written = store.enqueue(message(run, figures.enqueued), Direction::appToLauncher, files);
      if (!written) {
        const auto* control = written.error().controlError();
        if (control != nullptr && control->errorCase() == UlvoZuvavControlError::Case::queueFull) {
          ++figures.backOffs;
          (void)::write(eventFd, &kBackedOff, 1);
          return;
        }
        std::fprintf(stderr, "writer: %s\n", written.error().localizedDescription().c_str());
        failure = 3;
        actor->stop();
        return;
      }
      ++figures.enqueued;
      UlvoZuvavDarwinSignal::post(*center);
    }
    (void)::write(eventFd, &kFinished, 1);
    actor->stop();
  };
  auto observer = UlvoZuvavDarwinObserver::make(
      [&] {
        ++figures.wakeUps;
        pump();
      },
      *center, *actor);
  observer->start();
  pump();
  actor->run();
  observer->stop();
  if (::write(reportFd, &figures, sizeof figures) != sizeof figures) failure = 4;
  return failure;
}

TEST(ConcurrencyTest, AWriterProcessAndTheRealDrainMeetOnlyThroughTheChangeSignal) {
  const std::uint64_t total = reliability::scaled(10'000, 100'000);
  testsupport::TemporaryDirectory work;
  auto& files = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromRootURL(work.path() / "container", files);
  ASSERT_TRUE(store.has_value());
  const auto notifications = work.path() / "notify";
  ASSERT_EQ(::mkdir(notifications.c_str(), 0700), 0);
  const std::uint64_t run = reliability::freshRun();

  int events[2];
  int report[2];
  ASSERT_EQ(::pipe2(events, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // Before this process makes its loop: the writer starts with nothing of it.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(events[0]);
    ::close(report[0]);
    ::_exit(runWriter(*store, notifications, run, total, events[1], report[1]));
  }
  ::close(events[1]);
  ::close(report[1]);

  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(notifications, *actor);
  std::uint64_t next = 0;
  std::size_t wakeUps = 0;
  std::size_t wakeUpsLetPass = 0;
  std::size_t busySpells = 0;
  std::size_t drainsWithMessages = 0;
  std::size_t largestDrain = 0;
  std::string problem;
  const std::uint64_t busyEvery = 2'000;
  std::uint64_t nextBusySpell = busyEvery;
  bool isBusy = false;
  auto drainOnce = [&] {
    const auto drained = store->drain(Direction::appToLauncher, files);
    for (const auto& taken : drained) {
      if (reliability::runOf(taken.identifier()) != run || taken != message(run, next)) {
        problem = "expected message " + std::to_string(next) + ", got " + taken.encode() + " (sequence " +
                  std::to_string(reliability::sequenceOf(taken.identifier())) + ")";
        actor->stop();
        return;
      }
      ++next;
    }
    if (!drained.empty()) {
      ++drainsWithMessages;
      largestDrain = std::max(largestDrain, drained.size());
      // Room in the queue: wake the writer if it is waiting for it.
      UlvoZuvavDarwinSignal::post(*center);
    }
    if (next == total) {
      actor->stop();
    } else if (next >= nextBusySpell) {
      isBusy = true;
      ++busySpells;
      nextBusySpell = next + busyEvery;
    }
  };
  auto observer = UlvoZuvavDarwinObserver::make(
      [&] {
        ++wakeUps;
        if (isBusy) {
          ++wakeUpsLetPass;
          return;
        }
        drainOnce();
      },
      *center, *actor);
  observer->start();
  // Back from a busy spell once the writer waits (or has no more to write):
  // the drain the reader then owes is the one a returning reader makes.
  actor->watchReadable(events[0], [&] {
    char event = 0;
    bool writerWaits = false;
    ssize_t got = 0;
    while ((got = ::read(events[0], &event, 1)) == 1) writerWaits = true;
    // The writer has exited: an unwatched end of file would wake the loop
    // for ever.
    if (got == 0) actor->unwatch(events[0]);
    if (writerWaits && isBusy) {
      isBusy = false;
      drainOnce();
    }
  });
  LoopSafetyNet safetyNet(*actor, std::chrono::seconds(reliability::scaled(240, 1800)));
  // What was queued before this side observed, as the launcher does at start.
  drainOnce();
  if (next < total && problem.empty()) actor->run();
  observer->stop();
  actor->unwatch(events[0]);  // when the writer is still there

  EXPECT_EQ(problem, "");
  EXPECT_FALSE(safetyNet.fired()) << "stuck after " << next << " messages: a wake-up was lost";
  EXPECT_EQ(next, total);

  // A writer still waiting for a wake-up that will not come is ended, so
  // its report pipe closes.
  if (next != total) ::kill(writer, SIGKILL);
  WriterFigures writerFigures;
  (void)::read(report[0], &writerFigures, sizeof writerFigures);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(events[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_EQ(writerFigures.enqueued, total);
  // The back-off path ran: the writer filled the queue and was woken from it.
  EXPECT_GE(writerFigures.backOffs, busySpells);
  EXPECT_GT(writerFigures.wakeUps, 0U);
  reliability::reportFigures("concurrency", {{"messages", std::to_string(next)},
                                             {"reader-wake-ups", std::to_string(wakeUps)},
                                             {"wake-ups-let-pass-while-busy", std::to_string(wakeUpsLetPass)},
                                             {"busy-spells", std::to_string(busySpells)},
                                             {"drains-with-messages", std::to_string(drainsWithMessages)},
                                             {"largest-drain", std::to_string(largestDrain)},
                                             {"writer-back-offs", std::to_string(writerFigures.backOffs)},
                                             {"writer-wake-ups", std::to_string(writerFigures.wakeUps)}});
}

}  // namespace
