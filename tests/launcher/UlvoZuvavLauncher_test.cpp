/*
 * Tests the launcher delegate and its hot-key wrapper end to end: start-up, shortcut registration,
 * presses, the stop handshake, the prepared-stop deadline, loss of the desktop connection and the
 * instance record. The fixture runs a real epoll main actor and an inotify notification center in
 * a temporary directory, and wraps the center so posts can be counted. The hot-key service,
 * workspace, timer and file manager are fakes the tests steer. Tests write messages into the
 * store's app-to-launcher queue, let the delegate drain them, then read its replies from the
 * launcher-to-app queue. Work the loop runs later is awaited with runUntil.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "UlvoZuvavLauncher.hpp"
#include "control/support/TestSupport.hpp"
#include "launcher/support/LauncherFakes.hpp"

namespace {

using namespace launcherfakes;
using Kind = UlvoZuvavControlMessage::Kind;
using Direction = UlvoZuvavControlDirection;
using testsupport::FaultyFileManager;
using testsupport::TemporaryDirectory;
using testsupport::uuid;
using testsupport::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two distinct identifiers, so the cases can tell whether a terminate carries the same identifier
// as the prepare-stop it should complete.
const UlvoZuvavUUID X = uuid("00000000-0000-4000-8000-0000000000AA");
const UlvoZuvavUUID Y = uuid("00000000-0000-4000-8000-0000000000BB");
// What the fake hot-key service records in its call list when each chord is bound. The shift chord
// is also the one bound when no usable configuration exists.
constexpr const char* kShift = "bind shift-command-space";
constexpr const char* kOption = "bind option-command-space";

// Each test gets a fresh directory, loop, center and fakes. Tests that build their own delegate
// still share the fixture's center, actor, files and identifiers.
class LauncherTest : public ::testing::Test {
 protected:
  // The "notify" directory is created before the inotify center is made over it. Making the
  // delegate is left to makeDelegate or start, so tests can arrange queues and fakes first.
  LauncherTest() {
    ::mkdir((root.path() / "notify").c_str(), 0700);
    realCenter = makeUlvoZuvavInotifyCenter(root.path() / "notify", *actor);
    // The delegate is given this counting wrapper, not the real center, so every signal it posts
    // shows up in center->posts.
    center = std::make_unique<CountingCenter>(*realCenter);
    // The container is offered only for the app-group identifier and only while containerAvailable
    // holds. Setting that flag to false is how a missing container is simulated.
    files.onContainer = [this](std::string_view id) -> std::optional<std::filesystem::path> {
      if (id != UlvoZuvavControlConstants::appGroupIdentifier || !containerAvailable) return std::nullopt;
      return root.path() / "container";
    };
    // Every line the launcher logs from here on goes to sink, which is what the log expectations
    // compare against.
    launcherLogger().setSink(&sink);
  }
  ~LauncherTest() override {
    // A signal delivered just before the end leaves a task on the loop that
    // holds the delegate's observer; its last release stops observing the
    // center, so it has to run while the center still exists.
    delegate.reset();
    // The stop is posted as a task rather than called directly, so run() keeps going until that
    // task executes and leftover tasks get their turn while the center still exists.
    actor->post([this] { actor->stop(); });
    actor->run();
    // The logger keeps a pointer to sink, a member of this fixture, so it is cleared here, after
    // the last loop run that could still log.
    launcherLogger().setSink(nullptr);
  }

  // Builds the delegate over the fixture's fakes and the fixture's timer. A second call replaces
  // the first delegate. The application must be told about the delegate, or terminate() and
  // isTerminating() would not reach it.
  LauncherDelegate& makeDelegate() {
    delegate = LauncherDelegate::make(
        LauncherEnvironment{application, hotKeys, workspace, files, *center, *actor, identifiers, &timer});
    application.setDelegate(delegate.get());
    return *delegate;
  }
  // applicationDidFinishLaunching is the call that registers the shortcut and serves messages
  // already waiting, as the start-up tests show.
  LauncherDelegate& start() {
    makeDelegate().applicationDidFinishLaunching();
    return *delegate;
  }

  // Each call builds a fresh store over root/container through the faulty file manager, so it
  // always sees the files as they are at that moment.
  UlvoZuvavControlStore store() { return *UlvoZuvavControlStore::fromRootURL(root.path() / "container", files); }
  void send(Kind kind, UlvoZuvavUUID id) {
    // ASSERT_TRUE inside a helper returns only from the helper; the test goes on, but it is marked
    // failed.
    ASSERT_TRUE(store().enqueue(UlvoZuvavControlMessage(kind, id), Direction::appToLauncher, files));
  }
  void saveChord(UlvoZuvavShortcutChord chord) {
    ASSERT_TRUE(store().writeConfiguration(UlvoZuvavControlConfiguration(chord), files));
  }
  // Draining removes the launcher's replies. Later counts and later calls start from an empty
  // queue.
  std::vector<UlvoZuvavControlMessage> takeForApp() { return store().drain(Direction::launcherToApp, files); }
  std::size_t queuedForApp() {
    // Counts the reply files without consuming them, unlike takeForApp.
    return UlvoZuvavControlStore::queuedFileURLs(store().queueURL(Direction::launcherToApp), files)->size();
  }

  // Runs the loop until `done` holds, checked by tasks a helper thread posts
  // every few milliseconds; the limit is only a safety net.
  bool runUntil(std::function<bool()> done) {
    // The shared Run lets tasks posted by the ticker stay valid even if they execute after
    // runUntil has returned. active is atomic because the ticker thread and the loop thread both
    // read and write it.
    struct Run {
      std::function<bool()> done;
      std::atomic<bool> active{true};
    };
    auto run = std::make_shared<Run>();
    run->done = std::move(done);
    // The ticker never calls done() itself; it only posts checks, so done() is always evaluated on
    // the loop thread. At 5 ms per tick, i passes 2000 after roughly ten seconds, and the next
    // check then stops the loop however done() stands.
    std::thread ticker([this, run] {
      for (int i = 0; run->active; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool expired = i > 2000;
        actor->post([this, run, expired] {
          if (run->active && (expired || run->done())) {
            run->active = false;
            actor->stop();
          }
        });
      }
    });
    // Blocks until one posted check finds done() true, or the limit passed, and stops the loop.
    actor->run();
    // Clearing active ends the ticker's loop. Any check still queued then sees active false and
    // leaves the loop alone.
    run->active = false;
    ticker.join();
    // done() is asked once more, so a run that stopped at the limit reports false to the caller's
    // EXPECT_TRUE.
    return run->done();
  }

  TemporaryDirectory root;
  std::unique_ptr<UlvoZuvavMainActor> actor = makeUlvoZuvavEpollMainActor();
  std::unique_ptr<UlvoZuvavNotificationCenter> realCenter;
  std::unique_ptr<CountingCenter> center;
  FaultyFileManager files;
  bool containerAvailable = true;
  FakeHotKeyService hotKeys;
  FakeWorkspace workspace;
  RecordingLogSink sink;
  SequenceIdentifiers identifiers;
  FakeTimer timer;
  LauncherMainActorApplication application{*actor};
  std::shared_ptr<LauncherDelegate> delegate;
};

// --- start-up and shut-down -------------------------------------------------------

TEST_F(LauncherTest, WithoutAContainerTheLauncherLogsOneFaultAndReactsToNothing) {
  // The queued message below goes straight through the store to the directory. Only the launcher's
  // own view of the container is withheld.
  containerAvailable = false;
  send(Kind::configure, X);  // already waiting: must not be touched
  auto& launcher = start();
  // Without a container the launcher also stays out of activation, besides logging its single
  // fault.
  EXPECT_EQ(application.activationPolicy(), LauncherActivationPolicy::prohibited);
  EXPECT_THAT(sink.lines(),
              ElementsAre(fault("Protected control container is unavailable, so the global shortcut was not registered "
                                "and control messages cannot be read: The protected Ulvo Vazid control container is "
                                "unavailable (Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav).")));
  EXPECT_EQ(sink.lastSubsystem, "com.tarnwheel.ulvo.zuvav-launcher");
  EXPECT_EQ(sink.lastCategory, "lifecycle");
  // No start, bind or release call reached the hot-key service at start-up, nor after the press,
  // drain and terminate below.
  EXPECT_THAT(hotKeys.calls, IsEmpty());
  EXPECT_EQ(queuedForApp(), 0u);
  launcher.handleShortcutPress();
  launcher.drainControlMessages();
  launcher.applicationWillTerminate();
  EXPECT_THAT(hotKeys.calls, IsEmpty());
  // The press, the drain and the termination added no further log lines to the start-up fault.
  EXPECT_EQ(sink.lines().size(), 1u);
  EXPECT_TRUE(store().hasQueuedMessage(Kind::configure, Direction::appToLauncher, files));
  // Nothing was ever queued for the main application, so nothing was signalled.
  EXPECT_EQ(center->posts, 0);
}

// Only a version 1 document naming the chord exactly in lower case selects the option chord. A
// version 2 document, or the chord in capitals, falls back to the shift chord just as a missing
// document does.
TEST_F(LauncherTest, StartUpRegistersTheConfiguredChord) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* registration;
  };
  const Case cases[] = {
      {"no document", [] {}, kShift},
      {"saved option chord", [&] { saveChord(UlvoZuvavShortcutChord::optionCommandSpace); }, kOption},
      {"version 2 document",
       [&] { writeFile(store().configurationURL(), R"({"chord":"option-command-space","version":2})"); }, kShift},
      {"chord in capitals",
       [&] { writeFile(store().configurationURL(), R"({"chord":"OPTION-COMMAND-SPACE","version":1})"); }, kShift},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the document first keeps the chord saved by one case from leaking into the next.
    std::filesystem::remove(store().configurationURL());
    c.prepare();
    // A fresh fake empties the call list, so each case checks exactly one start and one bind.
    hotKeys = FakeHotKeyService();
    sink.clear();
    start();
    EXPECT_THAT(hotKeys.calls, ElementsAre("start", c.registration));
    EXPECT_THAT(sink.lines(), ElementsAre(notice("Global shortcut registered")));
    // The shortcut is released before the next start() replaces this delegate.
    delegate->applicationWillTerminate();
  }
}

TEST_F(LauncherTest, MessagesWaitingAtStartUpAreHandledAfterRegistrationEvenWhenItFails) {
  // The queued prepare-stop is served after the failed registration, as the log order shows. Its
  // acknowledgement still carries X, and X becomes the prepared stop.
  hotKeys.bindResult = LauncherBindResult::failed;
  send(Kind::prepareStop, X);
  auto& launcher = start();
  EXPECT_THAT(sink.lines(), ElementsAre(error("Global shortcut registration failed"), notice("Shortcut release acknowledged")));
  EXPECT_THAT(takeForApp(), ElementsAre(UlvoZuvavControlMessage(Kind::didUnregisterHotKey, X)));
  EXPECT_EQ(launcher.preparedStopRequest(), X);
}

TEST_F(LauncherTest, NoDisplayMeansNoShortcutYetTheQueueIsServed) {
  // With starting refused, start is tried once at launch and again when the configure
  // re-registers. No bind is attempted after either failure, and each failure is logged before the
  // configuration is reported applied.
  hotKeys.startSucceeds = false;
  send(Kind::configure, X);
  start();
  EXPECT_THAT(sink.lines(), ElementsAre(error("Carbon event-handler installation failed"),
                                        error("Carbon event-handler installation failed"),
                                        notice("Shortcut configuration applied")));
  EXPECT_THAT(hotKeys.calls, ElementsAre("start", "start")) << "starting is tried again on each register";
}

TEST_F(LauncherTest, TerminationStopsObservingAndReleasesOnlyWhatIsHeld) {
  auto& launcher = start();
  sink.clear();
  // Termination releases the held shortcut without logging anything.
  application.terminate();
  EXPECT_THAT(hotKeys.calls, ElementsAre("start", kShift, "release"));
  EXPECT_FALSE(hotKeys.held);
  EXPECT_THAT(sink.lines(), IsEmpty());
  application.terminate();  // a second request does not run the sequence again
  // The call list is still start, bind and release: the second terminate() added nothing.
  EXPECT_EQ(hotKeys.calls.size(), 3u);
  // No longer observing: a post reaches no drain.
  send(Kind::prepareStop, X);
  // Observing has stopped, so this signal triggers no drain and no stop gets prepared.
  center->postNotification(UlvoZuvavControlConstants::signalName);
  EXPECT_FALSE(launcher.preparedStopRequest());
}

// Signals are handled by tasks on the loop, not during postNotification, so each step waits in
// runUntil.
TEST_F(LauncherTest, TheObserverDrainsOnEverySignalOnTheLoop) {
  auto& launcher = start();
  send(Kind::prepareStop, X);
  center->postNotification(UlvoZuvavControlConstants::signalName);
  EXPECT_TRUE(runUntil([&] { return launcher.preparedStopRequest() == X; }));
  send(Kind::terminate, X);
  center->postNotification(UlvoZuvavControlConstants::signalName);
  EXPECT_TRUE(runUntil([&] {
    auto lines = sink.lines();
    return !lines.empty() && lines.back() == notice("Verified termination request received");
  }));
  // A verified terminate ends with the shortcut released.
  EXPECT_EQ(hotKeys.calls.back(), "release");
}

// --- the press --------------------------------------------------------------------

TEST_F(LauncherTest, APressQueuesAToggleSignalsAndLaunchesOnlyWhenNotRunning) {
  // In every case the press queues one toggle and posts one signal. The cases differ only in
  // whether the workspace reports the application as running, which decides whether a launch
  // follows, and in how that launch ends.
  struct Case {
    const char* name;
    bool running;
    std::optional<std::string> identifier;
    std::optional<long> launchError;
    std::vector<LogLine> log;
    bool launches;
  };
  const Case cases[] = {
      {"running", true, "com.tarnwheel.ulvo.zuvav", std::nullopt,
       {notice("Global shortcut received; toggle queued"), notice("Toggle delivered to the running app; launch skipped"),
        {LauncherLogLevel::debug,
         "Counted as the running app: pid 4242, executable /Applications/Ulvo Zuvav.app/Contents/Linux/Ulvo Zuvav"}},
       false},
      {"not running", false, "com.tarnwheel.ulvo.zuvav", std::nullopt,
       {notice("Global shortcut received; toggle queued"), notice("Exact app launch completed")}, true},
      {"no bundle there", false, std::nullopt, 2L,
       {notice("Global shortcut received; toggle queued"), error("Exact app launch failed: 2")}, true},
  };
  // One delegate serves all three cases; the workspace fields and the log are reset before each
  // press.
  auto& launcher = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.running = c.running;
    workspace.identifier = c.identifier;
    workspace.launchError = c.launchError;
    workspace.opens.clear();
    sink.clear();
    const int postsBefore = center->posts;
    hotKeys.press();
    // The logging and any launch happen in a task posted by the press, so the test waits until as
    // many lines as expected have arrived.
    EXPECT_TRUE(runUntil([&] { return sink.lines().size() >= c.log.size(); }));
    EXPECT_EQ(sink.lines(), c.log);
    EXPECT_EQ(center->posts, postsBefore + 1);
    auto taken = takeForApp();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind(), Kind::toggle);
    // When the application is not running, the bundle is opened exactly once, even where opening
    // it fails with error 2.
    ASSERT_EQ(workspace.opens.size(), c.launches ? 1u : 0u);
    if (c.launches) {
      EXPECT_EQ(workspace.opens[0].url, "/Applications/Ulvo Zuvav.app");
      EXPECT_FALSE(workspace.opens[0].activates);
      EXPECT_FALSE(workspace.opens[0].addsToRecentItems);
    }
  }
  // The bundle path queried for its identifier is the same path that is opened.
  EXPECT_EQ(workspace.identifierQueries.back(), "/Applications/Ulvo Zuvav.app");
  (void)launcher;
}

// Each press yields its own toggle, whose identifier differs from the other's, and its own signal.
// Neither press is skipped as a duplicate.
TEST_F(LauncherTest, TwoPressesWhileNotRunningGiveTwoTogglesTwoSignalsTwoLaunches) {
  start();
  const int postsBefore = center->posts;
  hotKeys.press();
  hotKeys.press();
  EXPECT_TRUE(runUntil([&] { return workspace.opens.size() == 2; }));
  auto taken = takeForApp();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[0].identifier(), taken[1].identifier());
  EXPECT_EQ(center->posts, postsBefore + 2);
  EXPECT_EQ(workspace.opens[0].url, workspace.opens[1].url);
}

// The toggle is lost, but the press still brings up a main application that
// is not running: the user asked for it, and it starts without the toggle.
TEST_F(LauncherTest, AFullQueueLosesTheToggleButStillLaunchesAMainApplicationThatDoesNotRun) {
  // The press runs synchronously here through handleShortcutPress, so no loop run is needed.
  struct Case {
    const char* name;
    bool running;
    std::size_t launches;
  };
  const Case cases[] = {{"not running", false, 1}, {"running", true, 0}};
  auto& launcher = start();
  // 256 files in the reply queue make the store refuse the toggle as full, as the expected error
  // shows.
  for (int i = 0; i < 256; ++i) writeFile(store().queueURL(Direction::launcherToApp) / (std::to_string(i) + ".json"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.running = c.running;
    workspace.opens.clear();
    sink.clear();
    const int postsBefore = center->posts;
    launcher.handleShortcutPress();
    std::vector<LogLine> expected{error("Toggle enqueue failed: The Ulvo Vazid control queue is full.")};
    if (c.launches > 0) expected.push_back(notice("Exact app launch completed"));
    EXPECT_EQ(sink.lines(), expected);
    // The full queue stays full for both cases, since no reply is drained between them.
    EXPECT_EQ(center->posts, postsBefore) << "nothing was queued, so nothing is signalled";
    EXPECT_EQ(workspace.opens.size(), c.launches);
  }
}

// The press only posts a task, and that task holds the hot-key wrapper rather than the delegate.
// Dropping the delegate therefore really frees it, which weak.expired() confirms.
TEST_F(LauncherTest, APressWhoseTaskRunsAfterTheDelegateIsGoneDoesNothing) {
  start();
  // The press's task holds the wrapper, not the delegate.
  hotKeys.press();
  std::weak_ptr<LauncherDelegate> weak = delegate;
  application.setDelegate(nullptr);
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  bool ran = false;
  // The marker is posted after the press's task, so by the time it has run, the press has had its
  // turn and found no delegate.
  actor->post([&] { ran = true; });
  EXPECT_TRUE(runUntil([&] { return ran; }));
  EXPECT_EQ(queuedForApp(), 0u);
  // Only the start-up registration was logged: the orphaned press queued and logged nothing.
  EXPECT_THAT(sink.lines(), ElementsAre(notice("Global shortcut registered")));
}

// --- the hot-key wrapper ------------------------------------------------------------

TEST_F(LauncherTest, RegisteringAgainReleasesFirstAndInstallsTheHandlerOnce) {
  // The saved chord is bound at start-up, and the queued configure then releases it and binds it
  // again. "start" appears only once: the event handler is installed a single time.
  saveChord(UlvoZuvavShortcutChord::optionCommandSpace);
  send(Kind::configure, X);
  start();
  EXPECT_THAT(hotKeys.calls, ElementsAre("start", kOption, "release", kOption));
  EXPECT_THAT(sink.lines(), ElementsAre(notice("Global shortcut registered"), notice("Global shortcut registered"),
                                        notice("Shortcut configuration applied")));
}

// The configure releases the old chord and then fails to bind the new one, leaving nothing held. A
// later prepare-stop therefore makes no release call, yet the stop is still prepared under Y.
TEST_F(LauncherTest, AFailedRegistrationLeavesNoShortcutNotEvenThePreviousOne) {
  start();
  hotKeys.bindResult = LauncherBindResult::failed;
  send(Kind::configure, X);
  delegate->drainControlMessages();
  EXPECT_FALSE(hotKeys.held);
  hotKeys.calls.clear();
  send(Kind::prepareStop, Y);
  delegate->drainControlMessages();
  EXPECT_THAT(hotKeys.calls, IsEmpty()) << "nothing held, nothing to release";
  EXPECT_EQ(delegate->preparedStopRequest(), Y);
}

// A back end that asks the desktop answers later, and may change its answer.
TEST_F(LauncherTest, TheDesktopsLaterWordOnTheBindingIsTakenAndLogged) {
  // registerChord returns before the desktop answers. Each later answer is fed in through
  // hotKeys.answer and logged as it arrives.
  const auto registered = notice("Global shortcut registered");
  const auto failed = error("Global shortcut registration failed");
  const auto noTrigger = notice("Global shortcut has no trigger yet; assign one in the desktop's keyboard settings");
  const auto boundAs = [](std::string trigger) { return notice("Global shortcut bound by the desktop as " + trigger); };
  struct Case {
    const char* name;
    std::vector<LauncherHotKeyBinding> answers;
    std::vector<LogLine> log;
    bool registered;
    bool pending;
  };
  // The wrapper is pending until the first answer comes. A refusal leaves it neither registered
  // nor pending. A loss followed by a new binding logs the loss, then registers again.
  const Case cases[] = {
      {"no answer yet", {}, {}, false, true},
      {"bound with a trigger", {{true, "Meta+Shift+Space"}}, {registered, boundAs("Meta+Shift+Space")}, true, false},
      {"bound without a trigger", {{true, ""}}, {registered, noTrigger}, true, false},
      {"refused", {{false, ""}}, {failed}, false, false},
      {"re-assigned by the user",
       {{true, "Meta+Shift+Space"}, {true, "Ctrl+Alt+K"}},
       {registered, boundAs("Meta+Shift+Space"), boundAs("Ctrl+Alt+K")},
       true,
       false},
      {"lost, then bound again",
       {{true, "Meta+Shift+Space"}, {false, ""}, {true, "Meta+Shift+Space"}},
       {registered, boundAs("Meta+Shift+Space"), error("Global shortcut is no longer bound"), registered,
        boundAs("Meta+Shift+Space")},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotKeys = FakeHotKeyService();
    hotKeys.bindResult = LauncherBindResult::pending;
    // The wrapper is built without a delegate, with a handler that does nothing, so only its own
    // logging and state are tested.
    auto hotKey = LauncherHotKey::make(hotKeys, *actor, [] {});
    sink.clear();
    hotKey->registerChord(UlvoZuvavShortcutChord::optionCommandSpace);
    for (const auto& answer : c.answers) hotKeys.answer(answer);
    EXPECT_EQ(sink.lines(), c.log);
    EXPECT_EQ(hotKey->isRegistered(), c.registered);
    EXPECT_EQ(hotKey->isPending(), c.pending);
    // However many answers arrive, they cause no further start or bind calls.
    EXPECT_THAT(hotKeys.calls, ElementsAre("start", kOption));
  }
}

TEST_F(LauncherTest, APendingBindIsReleasedLikeABoundOne) {
  hotKeys.bindResult = LauncherBindResult::pending;
  auto hotKey = LauncherHotKey::make(hotKeys, *actor, [] {});
  // The pending bind counts as held, so it is what must be released first.
  hotKey->registerChord(UlvoZuvavShortcutChord::shiftCommandSpace);

  // Refused: the pending bind stays, and a new chord is not bound over it.
  hotKeys.releaseSucceeds = false;
  // The release is refused, so the new chord is not bound over the old one. The shift chord stays
  // held and the bind stays pending.
  hotKey->registerChord(UlvoZuvavShortcutChord::optionCommandSpace);
  EXPECT_FALSE(hotKey->unregister());
  EXPECT_TRUE(hotKey->isPending());
  EXPECT_EQ(hotKeys.held, UlvoZuvavShortcutChord::shiftCommandSpace);

  hotKeys.releaseSucceeds = true;
  EXPECT_TRUE(hotKey->unregister());
  EXPECT_FALSE(hotKey->isPending());
  EXPECT_FALSE(hotKeys.held);
  EXPECT_TRUE(hotKey->unregister()) << "nothing held: no call";
  // Three release calls: the one refused during registerChord, the refused unregister and the
  // accepted one. The final unregister found nothing held and called nothing.
  EXPECT_THAT(hotKeys.calls, ElementsAre("start", kShift, "release", "release", "release"));
  EXPECT_THAT(sink.lines(),
              ElementsAre(error("Global shortcut release failed"), error("Global shortcut release failed")));
}

// Each press posts its own task, and the handler runs only when the loop runs that task.
TEST_F(LauncherTest, EachPressIsOneTaskAndAGoneWrapperHearsNothing) {
  int handled = 0;
  auto hotKey = LauncherHotKey::make(hotKeys, *actor, [&] { ++handled; });
  hotKey->registerChord(UlvoZuvavShortcutChord::shiftCommandSpace);
  hotKeys.press();
  hotKeys.press();
  hotKeys.press();
  EXPECT_EQ(handled, 0) << "a press only posts a task";
  EXPECT_TRUE(runUntil([&] { return handled == 3; }));

  // A posted press keeps the wrapper alive until its task has run.
  hotKeys.press();
  std::weak_ptr<LauncherHotKey> weak = hotKey;
  hotKey.reset();
  // The posted fourth press still holds the wrapper after the test drops its own pointer.
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(runUntil([&] { return handled == 4; }));
  // Once that task has run, the last reference is gone.
  EXPECT_TRUE(weak.expired());
  // The back end's events outlive the wrapper and do nothing now.
  hotKeys.press();
  hotKeys.answer({true, "Meta+Shift+Space"});
  bool ran = false;
  actor->post([&] { ran = true; });
  EXPECT_TRUE(runUntil([&] { return ran; }));
  // A press and an answer that arrive after the wrapper is gone run no handler and log nothing.
  EXPECT_EQ(handled, 4);
  EXPECT_THAT(sink.lines(), ElementsAre(notice("Global shortcut registered")));
}

// --- the stop handshake, as a table ---------------------------------------------------

struct Step {
  // All of a step's messages are enqueued first, then handled by a single drainControlMessages
  // call.
  std::vector<std::pair<Kind, UlvoZuvavUUID>> messages;
  // Makes the fake refuse any release during this step's drain.
  bool releaseRefused = false;
  // Fills the reply queue with 256 files for this step's drain only; they are removed again right
  // after it.
  bool fillAppQueue = false;
};

struct HandshakeCase {
  const char* name;
  std::vector<Step> steps;
  // Only lines logged after start-up count, since the sink is cleared once launching is done.
  std::vector<LogLine> log;                  // after start-up
  // The identifiers of the did-unregister-hotkey replies, in order. One signal per reply is also
  // expected.
  std::vector<UlvoZuvavUUID> acknowledged;   // did-unregister-hotkey identifiers, in order
  bool terminated;
  // The stop the launcher still holds at the end, if any.
  std::optional<UlvoZuvavUUID> prepared;
};

// A worked case: in "a second prepare replaces the first", the first drain acknowledges X and then
// Y, and ignores terminate X because Y is now the prepared stop. The second drain verifies
// terminate Y, which gives two acknowledgements, two signals and a terminated application.
TEST_F(LauncherTest, StopHandshakeTransitions) {
  const auto ack = notice("Shortcut release acknowledged");
  const auto verified = notice("Verified termination request received");
  const auto applied = notice("Shortcut configuration applied");
  const auto registered = notice("Global shortcut registered");
  const auto releaseFailed = error("Global shortcut release failed");
  const HandshakeCase cases[] = {
      {"empty queue", {{}}, {}, {}, false, std::nullopt},
      {"prepare then terminate in one drain",
       {{{{Kind::prepareStop, X}, {Kind::terminate, X}}}}, {ack, verified}, {X}, true, X},
      {"prepare, configure, terminate: the configure forgets X",
       {{{{Kind::prepareStop, X}, {Kind::configure, Y}, {Kind::terminate, X}}}}, {ack, registered, applied}, {X},
       false, std::nullopt},
      {"terminate queued before its prepare is ignored",
       {{{{Kind::terminate, X}, {Kind::prepareStop, X}}}}, {ack}, {X}, false, X},
      {"terminate without prepare", {{{{Kind::terminate, X}}}}, {}, {}, false, std::nullopt},
      {"a second prepare replaces the first",
       {{{{Kind::prepareStop, X}, {Kind::prepareStop, Y}, {Kind::terminate, X}}}, {{{Kind::terminate, Y}}}},
       {ack, ack, verified}, {X, Y}, true, Y},
      {"a refused release sends no acknowledgement and no signal",
       {{{{Kind::prepareStop, X}, {Kind::configure, X}}}, {{{Kind::prepareStop, Y}}, true}, {{{Kind::terminate, Y}}, true}},
       {ack, registered, applied, releaseFailed}, {X}, false, std::nullopt},
      {"a configure that cannot release keeps the old shortcut and still says applied",
       {{{{Kind::configure, Y}}, true}}, {releaseFailed, applied}, {}, false, std::nullopt},
      {"a full queue loses the acknowledgement but not the identifier",
       {{{{Kind::prepareStop, X}}, false, true}, {{{Kind::terminate, X}}}},
       {error("Shortcut acknowledgement failed: The Ulvo Vazid control queue is full."), verified}, {}, true, X},
      {"messages after a verified terminate are dropped",
       {{{{Kind::prepareStop, X}, {Kind::terminate, X}, {Kind::configure, Y}, {Kind::prepareStop, Y}}}},
       {ack, verified}, {X}, true, X},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the container gives every case empty queues and no configuration document.
    std::filesystem::remove_all(root.path() / "container");
    hotKeys = FakeHotKeyService();
    LauncherMainActorApplication app(*actor);
    // Each case builds its own application and delegate, without the fixture's timer, and leaves
    // the fixture's delegate unset.
    auto launcher = LauncherDelegate::make(
        LauncherEnvironment{app, hotKeys, workspace, files, *center, *actor, identifiers});
    app.setDelegate(launcher.get());
    launcher->applicationDidFinishLaunching();
    sink.clear();
    const int postsBefore = center->posts;
    for (const auto& step : c.steps) {
      for (const auto& [kind, id] : step.messages) send(kind, id);
      if (step.fillAppQueue) {
        for (int i = 0; i < 256; ++i) {
          writeFile(store().queueURL(Direction::launcherToApp) / ("fill" + std::to_string(i) + ".json"), "");
        }
      }
      hotKeys.releaseSucceeds = !step.releaseRefused;
      launcher->drainControlMessages();
      // The filler files are removed after the drain, so takeForApp below sees only the launcher's
      // real replies.
      for (int i = 0; i < 256 && step.fillAppQueue; ++i) {
        std::filesystem::remove(store().queueURL(Direction::launcherToApp) / ("fill" + std::to_string(i) + ".json"));
      }
    }
    EXPECT_EQ(sink.lines(), c.log);
    std::vector<UlvoZuvavUUID> acknowledged;
    for (const auto& m : takeForApp()) {
      EXPECT_EQ(m.kind(), Kind::didUnregisterHotKey);
      acknowledged.push_back(m.identifier());
    }
    EXPECT_EQ(acknowledged, c.acknowledged);
    EXPECT_EQ(center->posts - postsBefore, static_cast<int>(c.acknowledged.size())) << "one signal per acknowledgement";
    EXPECT_EQ(launcher->preparedStopRequest(), c.prepared);
    // Even messages that were ignored, such as an unmatched terminate, are consumed by the drain.
    EXPECT_TRUE(store().drain(Direction::appToLauncher, files).empty()) << "every message was taken";
    EXPECT_EQ(app.isTerminating(), c.terminated);
    // The application is detached before this case's delegate goes out of scope.
    app.setDelegate(nullptr);
  }
}

// --- a prepared stop bounded in time ------------------------------------------------

TEST_F(LauncherTest, APreparedStopLeftWithoutItsTerminateIsAbandonedOnce) {
  // A prepared stop arms the timer. A configure forgets the stop and disarms it. A terminate
  // carrying another identifier neither completes the stop nor disarms it.
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens once the stop is prepared
    bool armedAfter;               // the deadline still runs
  };
  const Case cases[] = {
      {"nothing follows", [] {}, true},
      {"a configure cancels the stop", [&] { send(Kind::configure, Y); }, false},
      {"a terminate for another stop", [&] { send(Kind::terminate, Y); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotKeys = FakeHotKeyService();
    auto& launcher = start();
    send(Kind::prepareStop, X);
    launcher.drainControlMessages();
    ASSERT_EQ(launcher.preparedStopRequest(), X);
    // The delay scheduled is the environment's default prepared-stop timeout.
    EXPECT_EQ(timer.scheduledDelay, LauncherEnvironment::defaultPreparedStopTimeout);
    c.before();
    launcher.drainControlMessages();
    EXPECT_EQ(timer.isArmed(), c.armedAfter);
    if (!c.armedAfter) {
      // A case that ends without a deadline still terminates its delegate, so the shortcut is
      // released before the next start.
      delegate->applicationWillTerminate();
      continue;
    }
    sink.clear();
    hotKeys.calls.clear();
    // When the deadline fires, the shortcut is bound again with no fresh handler start, and X
    // stays prepared so that a late terminate can still end the launcher.
    timer.fire();
    EXPECT_EQ(launcher.preparedStopRequest(), X) << "the stop is still the one a terminate may complete";
    EXPECT_THAT(hotKeys.calls, ElementsAre(kShift));
    EXPECT_THAT(sink.lines(),
                ElementsAre(notice("Global shortcut registered"),
                            notice("Prepared stop abandoned after 10 s without a termination request; global "
                                   "shortcut taken back; a late termination request for it is still honoured")));
    EXPECT_FALSE(timer.isArmed());
    delegate->applicationWillTerminate();
  }
}

// A main application may save its state or ask its user before it sends its
// terminate: the shortcut comes back at the deadline, yet the stop it
// prepared still ends the launcher until something replaces it.
TEST_F(LauncherTest, ALateTerminateIsHonouredUntilAConfigureOrAnotherStopReplacesIt) {
  // Every case fires the deadline first, and then checks that a requested press is counted again.
  const auto verified = notice("Verified termination request received");
  const auto ack = notice("Shortcut release acknowledged");
  const auto applied = notice("Shortcut configuration applied");
  const auto registered = notice("Global shortcut registered");
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<Kind, UlvoZuvavUUID>>> drains;  // after the deadline passed
    std::vector<LogLine> log;
    bool terminated;
  };
  // A configure makes the late terminate X do nothing. A new prepare-stop Y replaces X, so
  // terminate X is ignored and only terminate Y ends the launcher.
  const Case cases[] = {
      {"the late terminate", {{{Kind::terminate, X}}}, {verified}, true},
      {"a terminate for another identifier, then the late one",
       {{{Kind::terminate, Y}}, {{Kind::terminate, X}}}, {verified}, true},
      {"a configure forgets the stop", {{{Kind::configure, Y}}, {{Kind::terminate, X}}}, {registered, applied}, false},
      {"another prepared stop replaces it",
       {{{Kind::prepareStop, Y}}, {{Kind::terminate, X}}, {{Kind::terminate, Y}}}, {ack, verified}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotKeys = FakeHotKeyService();
    LauncherMainActorApplication app(*actor);
    auto launcher = LauncherDelegate::make(
        LauncherEnvironment{app, hotKeys, workspace, files, *center, *actor, identifiers, &timer});
    app.setDelegate(launcher.get());
    launcher->applicationDidFinishLaunching();
    send(Kind::prepareStop, X);
    launcher->drainControlMessages();
    timer.fire();
    ASSERT_TRUE(hotKeys.held) << "the shortcut is back";

    // Presses asked for by another process count again, as key presses do.
    const auto queuedBefore = queuedForApp();
    // After the deadline, a press asked for by another process queues a toggle exactly as a key
    // press would.
    launcher->handlePressRequest();
    EXPECT_EQ(queuedForApp(), queuedBefore + 1) << "a toggle was queued";

    sink.clear();
    for (const auto& drain : c.drains) {
      for (const auto& [kind, id] : drain) send(kind, id);
      launcher->drainControlMessages();
    }
    EXPECT_EQ(sink.lines(), c.log);
    EXPECT_EQ(app.isTerminating(), c.terminated);
    // Ending by a verified terminate, or not ending at all, leaves the exit status at 0.
    EXPECT_EQ(launcher->exitStatus(), 0);
    // Cases that did not end terminate here, so the shortcut is released before the next case.
    if (!c.terminated) app.terminate();
    app.setDelegate(nullptr);
    // Clears the acknowledgement and the toggle from the reply queue, so the next case starts
    // empty.
    takeForApp();
  }
}

TEST_F(LauncherTest, BeforeItsDeadlineAPreparedStopIgnoresRequestedPresses) {
  // Before its deadline, a prepared stop makes requested presses do nothing: no toggle is queued
  // and nothing is launched.
  auto& launcher = start();
  send(Kind::prepareStop, X);
  launcher.drainControlMessages();
  // The acknowledgement of the prepare-stop is taken first, so the count below starts at zero.
  takeForApp();
  launcher.handlePressRequest();
  EXPECT_EQ(queuedForApp(), 0u);
  EXPECT_TRUE(workspace.opens.empty());
}

TEST_F(LauncherTest, AStopThatCannotBeTimedOrWhoseShortcutCannotComeBackSaysSo) {
  // When the timer cannot be created, the stop still goes ahead: the failure is logged before the
  // acknowledgement.
  timer.failure = "cannot create a timer: Too many open files";
  auto& launcher = start();
  sink.clear();
  send(Kind::prepareStop, X);
  launcher.drainControlMessages();
  EXPECT_THAT(sink.lines(),
              ElementsAre(error("Prepared stop cannot be bounded in time, cannot create a timer: Too many open files; "
                                "the shortcut stays released until the stop or a new configuration"),
                          notice("Shortcut release acknowledged")));

  timer.failure.reset();
  send(Kind::prepareStop, Y);
  launcher.drainControlMessages();
  // Binding fails when the deadline fires, so the abandonment message says the shortcut could not
  // be taken back.
  hotKeys.bindResult = LauncherBindResult::failed;
  sink.clear();
  timer.fire();
  EXPECT_THAT(sink.lines(),
              ElementsAre(error("Global shortcut registration failed"),
                          notice("Prepared stop abandoned after 10 s without a termination request; global shortcut "
                                 "could not be taken back; a late termination request for it is still honoured")));
}

// Prepare and terminate handled in one drain end the launcher and leave no deadline armed.
TEST_F(LauncherTest, AVerifiedTerminateEndsTheDeadline) {
  auto& launcher = start();
  send(Kind::prepareStop, X);
  send(Kind::terminate, X);
  launcher.drainControlMessages();
  EXPECT_TRUE(application.isTerminating());
  EXPECT_FALSE(timer.isArmed());
}

// --- the back end's desktop connection lost, and why nothing is bound --------------

// Whichever back end loses its display, bus or socket for good, the launcher
// says why in one line, first, and ends with status 1 from a task of its own;
// start-up and the queue it serves are not cut short.
TEST_F(LauncherTest, ALostDesktopConnectionEndsTheLauncherWithAFailureOnce) {
  // Builds the expected exit line from the back end's reason.
  const auto exiting = [](std::string reason) {
    return error(reason + "; exiting so that the service restarts the launcher");
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before start-up
    std::function<void()> lose;     // after start-up
    std::vector<LogLine> log;
  };
  const Case cases[] = {
      {"no display to connect to at start",
       [&] {
         // The loss is reported while starting at launch. The queued prepare-stop is still
         // acknowledged afterwards, and the exit line comes first in the log.
         hotKeys.startSucceeds = false;
         hotKeys.lossAtStart = "X display unavailable (the display name \"x:y:z\" cannot be parsed)";
         send(Kind::prepareStop, X);
       },
       [] {},
       {exiting("X display unavailable (the display name \"x:y:z\" cannot be parsed)"),
        error("Carbon event-handler installation failed"), notice("Shortcut release acknowledged")}},
      {"the connection breaks while bound",
       [] {},
       [&] {
         // Only the first loss is logged and acted on; the second reason never appears in the log.
         hotKeys.loseConnection("sway IPC connection lost (sway exited or restarted)");
         hotKeys.loseConnection("said twice");
       },
       {notice("Global shortcut registered"),
        exiting("sway IPC connection lost (sway exited or restarted)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotKeys = FakeHotKeyService();
    sink.clear();
    c.arrange();
    LauncherMainActorApplication app(*actor);
    auto launcher = LauncherDelegate::make(
        LauncherEnvironment{app, hotKeys, workspace, files, *center, *actor, identifiers, &timer});
    app.setDelegate(launcher.get());
    launcher->applicationDidFinishLaunching();
    c.lose();
    // Termination is not done inside the back end's call but in a later task, which runUntil waits
    // for.
    EXPECT_FALSE(app.isTerminating()) << "not inside the back end's call";
    EXPECT_TRUE(runUntil([&] { return app.isTerminating(); }));
    // Exiting after a lost connection sets the status to 1.
    EXPECT_EQ(launcher->exitStatus(), 1);
    EXPECT_EQ(sink.lines(), c.log);
    app.setDelegate(nullptr);
    takeForApp();
  }
}

TEST_F(LauncherTest, ABindThatFailsSaysWhyAndTheRecordShowsIt) {
  // A failed bind logs the back end's reason, when it gives one, after the generic error, and
  // writes it into the running instance's record. An empty reason adds no line.
  struct Case {
    const char* name;
    std::string problem;
    std::vector<LogLine> log;
  };
  const Case cases[] = {
      {"with a reason",
       "Super+Shift+Space is held by another program on this X display; free it there, or choose Super+Alt+Space: "
       "ulvo-zuvav-control set-shortcut option-command-space",
       {error("Global shortcut registration failed"),
        error("Super+Shift+Space is held by another program on this X display; free it there, or choose "
              "Super+Alt+Space: ulvo-zuvav-control set-shortcut option-command-space")}},
      {"without one", "", {error("Global shortcut registration failed")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotKeys = FakeHotKeyService();
    hotKeys.bindResult = LauncherBindResult::failed;
    hotKeys.bindProblem = c.problem;
    sink.clear();
    auto& launcher = makeDelegate();
    // The instance is acquired at the store's root and handed to the delegate before launching, so
    // the delegate can update the record.
    auto instance = UlvoZuvavLauncherInstance::acquire(store().rootURL());
    ASSERT_TRUE(instance);
    launcher.keepInstance(std::move(*instance));
    launcher.applicationDidFinishLaunching();
    EXPECT_EQ(sink.lines(), c.log);
    const auto record = UlvoZuvavLauncherInstance::running(store().rootURL());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->problem, c.problem);
    EXPECT_EQ(record->trigger, "");

    // Bound later: the problem is gone from the record.
    hotKeys.bindResult = LauncherBindResult::bound;
    // A configure that now binds clears the problem and records the trigger the fake reports.
    send(Kind::configure, X);
    launcher.drainControlMessages();
    EXPECT_EQ(UlvoZuvavLauncherInstance::running(store().rootURL())->problem, "");
    EXPECT_EQ(UlvoZuvavLauncherInstance::running(store().rootURL())->trigger, "Super+Shift+Space");
    delegate->applicationWillTerminate();
    // Drops the delegate that holds the kept instance before the next case acquires its own.
    delegate.reset();
  }
}

// The main application answers a prepare-stop with a terminate of the same
// identifier, and may well queue it while the launcher is still acting on
// the prepare-stop. That file is not the one acted on, and is no reason to
// complain; it is the terminate, and it ends the launcher.
TEST_F(LauncherTest, ATerminateQueuedWhileItsPrepareIsHandledIsNotTakenForAnEntryLeftBehind) {
  auto& launcher = start();
  sink.clear();
  // Three full configure drains run before the handshake begins, each leaving the app-to-launcher
  // queue empty.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    send(Kind::configure, Y);
    launcher.drainControlMessages();
  }
  // The hook enqueues terminate X in the middle of the release done for the prepare-stop, and
  // clears itself so it fires only once.
  hotKeys.duringRelease = [&] {
    hotKeys.duringRelease = nullptr;
    send(Kind::terminate, X);
  };
  send(Kind::prepareStop, X);
  launcher.drainControlMessages();
  // The terminate arrived after this drain had started and is not handled within it.
  EXPECT_FALSE(application.isTerminating());
  launcher.drainControlMessages();
  // The next drain picks it up and ends the launcher.
  EXPECT_TRUE(application.isTerminating());
  // No line complains about an entry that could not be removed; the file written during handling
  // was not taken for one.
  for (const auto& line : sink.lines()) EXPECT_EQ(line.text.find("could not be removed"), std::string::npos) << line;
  EXPECT_EQ(sink.lines().back(), notice("Verified termination request received"));
}

}  // namespace
