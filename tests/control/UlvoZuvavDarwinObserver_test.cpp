/*
 * Tests an observer that registers its own address for one signal name with a notification center,
 * and turns each center callback into a handler call queued on a main actor. One fixture runs it
 * against a strict mock center. That fixture captures the callback passed to addObserver and
 * invokes it by hand from any thread. The other fixture runs it against the real inotify center on
 * a temporary directory, where posts become file events. Handler calls happen only once the
 * actor's loop runs, so each test runs the loop or settles the sentinel before it checks counts.
 * The last test covers the process-wide defaults.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"
#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"
#include "control/support/LoopTestSupport.hpp"
#include "control/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::SaveArg;
using ::testing::StrictMock;
using testsupport::runLoop;
using testsupport::ScopedEnvironment;
using testsupport::Sentinel;
using testsupport::stopAfterQueuedTasks;
using testsupport::TemporaryDirectory;
using UlvoZuvavControlConstants::signalName;

// The fixture uses this mock as a StrictMock, so any of these three calls that a test does not
// expect fails the test. A test with no expectation therefore proves that no platform call is
// made.
class MockCenter : public UlvoZuvavNotificationCenter {
 public:
  MOCK_METHOD(void, postNotification, (std::string_view name), (override));
  MOCK_METHOD(void, addObserver, (void* observer, Callback callback, std::string_view name), (override));
  MOCK_METHOD(void, removeObserver, (void* observer, std::string_view name), (override));
};

// What the handler saw, checked on every call: the thread, and whether
// another call was still running.
struct HandlerLog {
  explicit HandlerLog(UlvoZuvavMainActor& actor) : actor(actor) {}
  UlvoZuvavDarwinObserver::Handler handler() {
    // The handler captures this, so the log must outlive every observer that holds the handler.
    // The observers are test locals, so they are destroyed before the fixture.
    return [this] {
      offMainThread = offMainThread || !actor.isMainThread();
      // overlapped becomes true only if a call starts while another call is between setting and
      // clearing running. That can happen only when calls come from more than one thread.
      overlapped = overlapped || running;
      running = true;
      ++calls;
      running = false;
    };
  }
  UlvoZuvavMainActor& actor;
  int calls = 0;
  bool running = false;
  bool overlapped = false;
  bool offMainThread = false;
};

// --- Against a fake center: exactly which platform calls are made ------------

class ObserverWithFakeCenterTest : public ::testing::Test {
 protected:
  // This member must be declared before log, which keeps a reference to it. Members are built in
  // declaration order, so this order must be kept.
  std::unique_ptr<UlvoZuvavMainActor> actor = makeUlvoZuvavEpollMainActor();
  StrictMock<MockCenter> center;
  HandlerLog log{*actor};

  std::shared_ptr<UlvoZuvavDarwinObserver> makeObserver() {
    return UlvoZuvavDarwinObserver::make(log.handler(), center, *actor);
  }
};

TEST_F(ObserverWithFakeCenterTest, StopWithoutStartMakesNoPlatformCall) {
  auto observer = makeObserver();
  observer->stop();
  observer->stop();
  observer.reset();  // a never-started observer's end of life makes none either
}

TEST_F(ObserverWithFakeCenterTest, StartAndStopAreIdempotentAndRegisterTheObserversOwnAddress) {
  auto observer = makeObserver();
  {
    InSequence order;
    // InSequence makes the removal count only after the registration. Times(1), with start and
    // stop each called twice, shows that both are idempotent. Eq(observer.get()) shows that the
    // registered key is the observer object itself.
    EXPECT_CALL(center, addObserver(Eq(observer.get()), _, Eq(signalName))).Times(1);
    EXPECT_CALL(center, removeObserver(Eq(observer.get()), Eq(signalName))).Times(1);
  }
  observer->start();
  observer->start();
  observer->stop();
  observer->stop();
  observer.reset();  // already stopped: nothing more
}

TEST_F(ObserverWithFakeCenterTest, StartStopStartRegistersAgain) {
  auto observer = makeObserver();
  {
    InSequence order;
    EXPECT_CALL(center, addObserver(Eq(observer.get()), _, Eq(signalName)));
    EXPECT_CALL(center, removeObserver(Eq(observer.get()), Eq(signalName)));
    // The second start, after a stop, registers again. The reset then removes that registration,
    // which gives exactly four calls in this order.
    EXPECT_CALL(center, addObserver(Eq(observer.get()), _, Eq(signalName)));
    EXPECT_CALL(center, removeObserver(Eq(observer.get()), Eq(signalName)));
  }
  observer->start();
  observer->stop();
  observer->start();
  observer.reset();
}

TEST_F(ObserverWithFakeCenterTest, EndOfLifeRemovesTheRegistrationBeforeReleasingTheHandler) {
  auto handlerState = std::make_shared<int>(0);
  std::weak_ptr<int> handlerAlive = handlerState;
  // The handler owns the shared int, so handlerAlive tells whether the observer still holds its
  // handler.
  auto observer = UlvoZuvavDarwinObserver::make([state = std::move(handlerState)] { ++*state; }, center, *actor);
  void* address = observer.get();
  bool handlerHeldAtRemoval = false;
  EXPECT_CALL(center, addObserver(Eq(address), _, Eq(signalName)));
  // This runs inside the destructor. The handler must still be held here, yet expired right after
  // the reset, so the removal comes before the handler is released.
  EXPECT_CALL(center, removeObserver(Eq(address), Eq(signalName))).WillOnce([&](void*, std::string_view) {
    handlerHeldAtRemoval = !handlerAlive.expired();
  });
  observer->start();
  observer.reset();
  EXPECT_TRUE(handlerHeldAtRemoval);
  EXPECT_TRUE(handlerAlive.expired());
}

TEST_F(ObserverWithFakeCenterTest, EachCallbackFromAnyThreadBecomesItsOwnHandlerCallOnTheMainThread) {
  UlvoZuvavNotificationCenter::Callback callback = nullptr;
  auto observer = makeObserver();
  // SaveArg<1> keeps the callback function that the observer hands to the center, so the test can
  // act as the platform.
  EXPECT_CALL(center, addObserver(_, _, _)).WillOnce(SaveArg<1>(&callback));
  EXPECT_CALL(center, removeObserver(_, _));
  observer->start();
  ASSERT_NE(callback, nullptr);

  constexpr int kCallbacks = 3;
  // The latch releases all three threads together, so their callbacks race one another.
  std::latch start(kCallbacks);
  std::vector<std::thread> platformThreads;
  for (int i = 0; i < kCallbacks; ++i) {
    platformThreads.emplace_back([&] {
      start.arrive_and_wait();
      callback(&center, observer.get(), signalName);
    });
  }
  for (auto& thread : platformThreads) thread.join();
  EXPECT_EQ(log.calls, 0) << "the callback must not call the handler itself";

  // Queued handler calls run only inside the loop. stopAfterQueuedTasks lets the three queued
  // calls run and then ends the loop.
  stopAfterQueuedTasks(*actor);
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(log.calls, kCallbacks) << "callbacks must be neither merged nor dropped";
  EXPECT_FALSE(log.offMainThread);
  EXPECT_FALSE(log.overlapped);
}

TEST_F(ObserverWithFakeCenterTest, CallbackWithANullAddressDoesNothing) {
  UlvoZuvavNotificationCenter::Callback callback = nullptr;
  auto observer = makeObserver();
  EXPECT_CALL(center, addObserver(_, _, _)).WillOnce(SaveArg<1>(&callback));
  EXPECT_CALL(center, removeObserver(_, _));
  observer->start();
  // A null observer address gives the callback no object to reach, so nothing is queued and the
  // count stays at 0.
  callback(&center, nullptr, signalName);
  stopAfterQueuedTasks(*actor);
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(log.calls, 0);
}

TEST_F(ObserverWithFakeCenterTest, PendingCallStillRunsOnceAfterStopAndAfterTheOwnerLetGo) {
  UlvoZuvavNotificationCenter::Callback callback = nullptr;
  auto observer = makeObserver();
  std::weak_ptr<UlvoZuvavDarwinObserver> alive = observer;
  EXPECT_CALL(center, addObserver(_, _, _)).WillOnce(SaveArg<1>(&callback));
  EXPECT_CALL(center, removeObserver(_, _));
  observer->start();
  // The callback queues one task. The stop and the reset both happen before the loop ever runs
  // that task.
  callback(&center, observer.get(), signalName);
  observer->stop();
  observer.reset();
  EXPECT_FALSE(alive.expired()) << "the pending task must keep the observer";

  stopAfterQueuedTasks(*actor);
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(log.calls, 1);
  EXPECT_TRUE(alive.expired()) << "the task must let go once its handler ran";
}

// A callback that races the end of life: the center delivers while the
// destructor waits in removeObserver. The observer is past its last strong
// reference and must not be revived.
TEST_F(ObserverWithFakeCenterTest, CallbackDuringEndOfLifeTakesNoReference) {
  UlvoZuvavNotificationCenter::Callback callback = nullptr;
  auto observer = makeObserver();
  EXPECT_CALL(center, addObserver(_, _, _)).WillOnce(SaveArg<1>(&callback));
  // The mock delivers from inside removeObserver, which the destructor calls after the last
  // shared_ptr is gone. The callback must then queue nothing, so the later loop runs no handler.
  EXPECT_CALL(center, removeObserver(_, _)).WillOnce([&](void* address, std::string_view name) {
    callback(&center, address, name);
  });
  observer->start();
  observer.reset();
  stopAfterQueuedTasks(*actor);
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(log.calls, 0);
}

// --- Against the real inotify center on a temporary directory ------------------

class ObserverWithInotifyTest : public ::testing::Test {
 protected:
  // Members are built in order: the directory path, then the actor, then the center on that
  // directory, then the sentinel, which needs both of them.
  TemporaryDirectory temporary;
  fs::path directory = temporary.path() / "notify";
  std::unique_ptr<UlvoZuvavMainActor> actor = makeUlvoZuvavEpollMainActor();
  std::unique_ptr<UlvoZuvavNotificationCenter> center = makeUlvoZuvavInotifyCenter(directory, *actor);
  // Every count below is read only after settle() returns true. The tests rely on settle() to let
  // the posts made before it be dispatched.
  Sentinel sentinel{*center, *actor};
  HandlerLog log{*actor};

  std::shared_ptr<UlvoZuvavDarwinObserver> makeObserver() {
    return UlvoZuvavDarwinObserver::make(log.handler(), *center, *actor);
  }
};

TEST_F(ObserverWithInotifyTest, OwnPostRunsTheHandlerOnTheMainThread) {
  auto observer = makeObserver();
  observer->start();
  UlvoZuvavDarwinSignal::post(*center);
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(log.offMainThread);
  // A post leaves a regular file named after the signal in the center's directory.
  EXPECT_TRUE(fs::is_regular_file(directory / signalName));
}

TEST_F(ObserverWithInotifyTest, DoubleStartGivesOneHandlerCallPerPost) {
  auto observer = makeObserver();
  observer->start();
  // A second start must not add a second registration, or each post would call the handler twice.
  observer->start();
  for (int post = 1; post <= 2; ++post) {
    SCOPED_TRACE(post);
    // One post is one close, so one event: nothing for the kernel to merge.
    UlvoZuvavDarwinSignal::post(*center);
    ASSERT_TRUE(sentinel.settle());
    EXPECT_EQ(log.calls, post);
  }
}

TEST_F(ObserverWithInotifyTest, StartStopStartObservesAgain) {
  auto observer = makeObserver();
  observer->start();
  observer->stop();
  // This post is made while the observer is stopped. Nothing is registered, so the handler count
  // stays at 0 even though the post is dispatched.
  UlvoZuvavDarwinSignal::post(*center);
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(log.calls, 0);

  observer->start();
  UlvoZuvavDarwinSignal::post(*center);
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(log.calls, 1);
}

TEST_F(ObserverWithInotifyTest, ObserverDestroyedWhileObservingGetsNothingAfterwards) {
  auto handlerState = std::make_shared<int>(0);
  std::weak_ptr<int> handlerAlive = handlerState;
  // handlerAlive expires once the destroyed observer has released its handler.
  auto doomed = UlvoZuvavDarwinObserver::make([state = std::move(handlerState)] { ++*state; }, *center, *actor);
  doomed->start();
  auto witness = makeObserver();
  witness->start();

  // The observer is destroyed while still started, so the destructor itself has to remove the
  // registration.
  doomed.reset();
  EXPECT_TRUE(handlerAlive.expired()) << "end of life must release the handler";
  UlvoZuvavDarwinSignal::post(*center);
  ASSERT_TRUE(sentinel.settle());
  // The witness proves the post was dispatched; the doomed observer's
  // handler is gone, so any call would have been a use after free.
  EXPECT_EQ(log.calls, 1);
}

TEST_F(ObserverWithInotifyTest, QuickPostsGiveHandlerCallsOnTheMainThreadNeverOverlapping) {
  auto observer = makeObserver();
  observer->start();
  // The latch lines the three posters up, so their posts land close together while the loop is not
  // yet running to read them.
  std::latch start(3);
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&] {
      start.arrive_and_wait();
      UlvoZuvavDarwinSignal::post(*center);
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(sentinel.settle());
  // At least once: the kernel merges an event into an identical unread one.
  EXPECT_GE(log.calls, 1);
  EXPECT_LE(log.calls, 3);
  EXPECT_FALSE(log.offMainThread);
  EXPECT_FALSE(log.overlapped);
}

TEST_F(ObserverWithInotifyTest, PostFromAChildProcessRunsThisProcesssHandler) {
  auto observer = UlvoZuvavDarwinObserver::make(
      [&] {
        log.handler()();
        actor->stop();
      },
      *center, *actor);
  observer->start();

  // The child builds its own actor and center on the same directory, as another process would.
  // _exit skips the test framework's exit handling in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto childActor = makeUlvoZuvavEpollMainActor();
    UlvoZuvavDarwinSignal::post(*makeUlvoZuvavInotifyCenter(directory, *childActor));
    ::_exit(0);
  }
  int status = 0;
  // Waiting for the child means its post is finished before the loop runs. The parent's center was
  // already watching, so the event waits for the parent to read it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(log.offMainThread);
}

// The process-wide wiring: the default center on the runtime directory and
// the shared main actor. The runtime directory is pointed at a temporary one
// before anything in this process asks for the default center.
TEST(UlvoZuvavDarwinObserverDefaults, PostReachesAnObserverThroughTheProcessCenter) {
  // When tests repeat in one process, a later run would find the process center still bound to the
  // first run's directory, which has since been removed. That run is therefore skipped.
  static bool ranInThisProcess = false;
  if (std::exchange(ranInThisProcess, true)) {
    GTEST_SKIP() << "the process center stays on the directory of this test's first run, now removed";
  }
  TemporaryDirectory runtimeDirectory;
  // The variable is set before anything in this process asks for the default center, which takes
  // its directory from XDG_RUNTIME_DIR.
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtimeDirectory.path().string());
  UlvoZuvavMainActor& actor = UlvoZuvavMainActor::shared();
  int calls = 0;
  // make with only a handler uses the process center and the shared actor. The handler stops that
  // actor, so runLoop returns.
  auto observer = UlvoZuvavDarwinObserver::make([&] {
    ++calls;
    actor.stop();
  });
  observer->start();
  UlvoZuvavDarwinSignal::post();
  ASSERT_TRUE(runLoop(actor));
  observer->stop();
  EXPECT_EQ(calls, 1);
  // The default center keeps its files in a ulvo-zuvav-notify directory under the runtime
  // directory.
  EXPECT_TRUE(fs::is_regular_file(runtimeDirectory.path() / "ulvo-zuvav-notify" / signalName));
}

}  // namespace
