// The GlobalShortcuts portal back end: against a real KDE Plasma desktop
// (KWin, its global-shortcut daemon, the KDE portal and the portal front end),
// pressed through KWin's fake input; and against a portal of the test's own
// on a private bus for what a real desktop will not do on demand.
//
// Exact press counts need a point by which every earlier press has reached
// us: a probe, a second portal client bound to another chord, is pressed
// last. The portal sends signals out in the order the presses happened, so
// once the probe has its activation, ours are on our socket; draining the
// loop then takes them all.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherPortalHotKeyService.hpp"
#include "wayland/support/PortalPeers.hpp"
#include "wayland/support/ServiceDriver.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;
using Chord = UlvoZuvavShortcutChord;

const std::vector<int> kSuperShiftSpace{kKeyLeftMeta, kKeyLeftShift, kKeySpace};
const std::vector<int> kSuperAltSpace{kKeyLeftMeta, kKeyLeftAlt, kKeySpace};
const std::vector<int> kSuperSpace{kKeyLeftMeta, kKeySpace};
// A chord of the probe's own, far from the launcher's.
const char* const kProbeTrigger = "CTRL+ALT+K";
const std::vector<int> kProbeKeys{29 /* left Ctrl */, kKeyLeftAlt, 37 /* K */};

class KdePortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingKdeParts()) FAIL() << *missing;
    auto started = KdeSession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    service = std::make_unique<LauncherPortalHotKeyService>(driver.actor(),
                                                            LauncherPortalHotKeyService::Options{session->busAddress()});
    ASSERT_TRUE(service->start(driver.events()));
  }
  void TearDown() override {
    service.reset();
    session.reset();
    if (HasFailure()) {
      for (const char* log : {"xdg-desktop-portal-kde.log", "xdg-desktop-portal.log"}) {
        std::printf("--- %s\n%s\n", log, testsupport::readFile(work.path() / log).c_str());
      }
    }
  }

  // Binds and waits for the desktop's answer.
  void bindAndWait(Chord chord) {
    const auto before = driver.bindings.size();
    ASSERT_EQ(service->bind(chord), LauncherBindResult::pending);
    ASSERT_TRUE(driver.runUntilBindings(before + 1));
  }

  std::unique_ptr<PortalProbe> probeOn(const std::string& trigger) {
    auto probe = PortalProbe::bind(session->busAddress(), "probe", trigger);
    EXPECT_TRUE(probe) << probe.error();
    return probe ? std::move(*probe) : nullptr;
  }

  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  std::optional<KdeSession> session;
  std::unique_ptr<LauncherPortalHotKeyService> service;
};

struct ChordCase {
  const char* name;
  Chord chord;
  const char* trigger;  // as KDE describes it
  std::vector<int> keys;
  std::vector<int> otherKeys;
  const char* otherTrigger;

  friend void PrintTo(const ChordCase& c, std::ostream* os) { *os << c.name; }
};

class KdePortalChordTest : public KdePortalTest, public ::testing::WithParamInterface<ChordCase> {};

TEST_P(KdePortalChordTest, EachPressOfTheBoundChordIsOnePressAndOtherChordsAreNone) {
  const ChordCase& c = GetParam();
  bindAndWait(c.chord);
  ASSERT_EQ(driver.bindings.size(), 1u);
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_EQ(driver.bindings[0].trigger, c.trigger);

  auto probe = probeOn(c.otherTrigger);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(session->press({c.keys, c.keys, c.keys, kSuperSpace, {kKeySpace}, c.otherKeys}));
  ASSERT_TRUE(probe->waitForActivations(1));
  driver.drain();
  EXPECT_EQ(driver.presses, 3);
  EXPECT_EQ(probe->activations(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Chords, KdePortalChordTest,
    ::testing::Values(ChordCase{"ShiftCommandSpace", Chord::shiftCommandSpace, "Meta+Shift+Space", kSuperShiftSpace,
                                kSuperAltSpace, "LOGO+ALT+space"},
                      ChordCase{"OptionCommandSpace", Chord::optionCommandSpace, "Meta+Alt+Space", kSuperAltSpace,
                                kSuperShiftSpace, "LOGO+SHIFT+space"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KdePortalTest, RebindingMovesTheShortcut) {
  bindAndWait(Chord::shiftCommandSpace);
  bindAndWait(Chord::optionCommandSpace);
  ASSERT_EQ(driver.bindings.size(), 2u);
  EXPECT_TRUE(driver.bindings[1].isBound);
  EXPECT_EQ(driver.bindings[1].trigger, "Meta+Alt+Space");

  auto probe = probeOn(kProbeTrigger);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(session->press({kSuperShiftSpace, kSuperAltSpace, kSuperAltSpace, kSuperShiftSpace, kProbeKeys}));
  ASSERT_TRUE(probe->waitForActivations(1));
  driver.drain();
  EXPECT_EQ(driver.presses, 2);
}

TEST_F(KdePortalTest, AfterReleasePressesDoNothing) {
  bindAndWait(Chord::shiftCommandSpace);
  EXPECT_TRUE(service->release());
  EXPECT_TRUE(service->release()) << "releasing nothing succeeds";

  auto probe = probeOn(kProbeTrigger);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(session->press({kSuperShiftSpace, kSuperShiftSpace, kProbeKeys}));
  ASSERT_TRUE(probe->waitForActivations(1));
  driver.drain();
  EXPECT_EQ(driver.presses, 0);
  EXPECT_EQ(driver.bindings.size(), 1u) << "a release reports nothing";
}

TEST_F(KdePortalTest, APortalThatRestartsIsBoundAgain) {
  bindAndWait(Chord::shiftCommandSpace);
  ASSERT_TRUE(session->restartPortal());
  ASSERT_TRUE(driver.runUntilBindings(3));
  ASSERT_EQ(driver.bindings.size(), 3u);
  EXPECT_FALSE(driver.bindings[1].isBound) << "the old portal's session died with it";
  EXPECT_TRUE(driver.bindings[2].isBound);
  EXPECT_EQ(driver.bindings[2].trigger, "Meta+Shift+Space");

  ASSERT_TRUE(session->press({kSuperShiftSpace}));
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 1; }));
}

TEST_F(KdePortalTest, ABindWhileThePortalIsAwayCompletesWhenItComes) {
  ASSERT_TRUE(session->stopPortal());
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(session->startPortal());
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_TRUE(driver.bindings[0].isBound);
  ASSERT_TRUE(session->press({kSuperShiftSpace}));
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 1; }));
}

// --- A portal of the test's own ---------------------------------------------------------

class FakePortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work.path() / "bus");
    auto started = PrivateBus::start(work.path() / "bus");
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
    service = std::make_unique<LauncherPortalHotKeyService>(driver.actor(),
                                                            LauncherPortalHotKeyService::Options{bus->address()});
    ASSERT_TRUE(service->start(driver.events()));
  }
  void TearDown() override {
    service.reset();
    portal.reset();
  }

  void startPortal(FakeGlobalShortcutsPortal::Behaviour behaviour = {}) {
    portal = std::make_unique<FakeGlobalShortcutsPortal>(bus->address(), behaviour);
    ASSERT_TRUE(portal->isConnected());
    ASSERT_TRUE(waitForBusName(bus->address(), "org.freedesktop.portal.Desktop"));
  }

  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  std::optional<PrivateBus> bus;
  std::unique_ptr<LauncherPortalHotKeyService> service;
  std::unique_ptr<FakeGlobalShortcutsPortal> portal;
};

TEST_F(FakePortalTest, RegistersItsApplicationFirstAndPassesTheShortcutToBothCalls) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::optionCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_EQ(portal->calls(), (std::vector<std::string>{"Register com.tarnwheel.ulvo.zuvav-launcher",
                                                      "CreateSession toggle-option-command-space=LOGO+ALT+space",
                                                      "BindShortcuts toggle-option-command-space=LOGO+ALT+space"}));
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_EQ(driver.bindings[0].trigger, "Meta+Shift+Space") << "the desktop's word is the truth";
}

TEST_F(FakePortalTest, APortalWithoutTheRegistryStillBinds) {
  startPortal({.hasRegistry = false});
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_EQ(portal->calls().front(), "CreateSession toggle-shift-command-space=LOGO+SHIFT+space");
}

struct AnswerCase {
  const char* name;
  FakeGlobalShortcutsPortal::Behaviour behaviour;
  bool isBound;
  const char* trigger;
  bool closesSession;

  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class FakePortalAnswerTest : public FakePortalTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FakePortalAnswerTest, TheDesktopsAnswerIsWhatIsReported) {
  const AnswerCase& c = GetParam();
  startPortal(c.behaviour);
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  ASSERT_EQ(driver.bindings.size(), 1u);
  EXPECT_EQ(driver.bindings[0].isBound, c.isBound);
  EXPECT_EQ(driver.bindings[0].trigger, c.trigger);
  if (c.closesSession) {
    // Sent, not waited for.
    ASSERT_TRUE(portal->waitForCall("Close"));
    EXPECT_EQ(portal->calls().back(), "Close");
    EXPECT_TRUE(portal->sessions().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FakePortalAnswerTest,
    ::testing::Values(
        AnswerCase{"TriggerGiven", {.trigger = "Ctrl+Alt+K"}, true, "Ctrl+Alt+K", false},
        AnswerCase{"NoTriggerYet", {.trigger = ""}, true, "", false},
        AnswerCase{"NoShortcutsInTheAnswer", {.answersShortcuts = false}, true, "", false},
        AnswerCase{"BindRefused", {.bindResponse = 1}, false, "", true},
        AnswerCase{"BindFailed", {.bindResponse = 2}, false, "", true},
        AnswerCase{"SessionRefused", {.createResponse = 1}, false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePortalTest, LaterChangesAndTheSessionsEndAreReported) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  portal->changeTrigger("Ctrl+F9");
  ASSERT_TRUE(driver.runUntilBindings(2));
  EXPECT_TRUE(driver.bindings[1].isBound);
  EXPECT_EQ(driver.bindings[1].trigger, "Ctrl+F9");
  portal->closeSessions();
  ASSERT_TRUE(driver.runUntilBindings(3));
  EXPECT_FALSE(driver.bindings[2].isBound);
  portal->activate();
  driver.drain();
  EXPECT_EQ(driver.presses, 0);
}

TEST_F(FakePortalTest, OnlyThePortalCanPress) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  ASSERT_EQ(portal->sessions().size(), 1u);
  // Another client of the bus sends the very signal the portal would, straight to us.
  ASSERT_TRUE(sendImpostorActivation(bus->address(), portal->lastClient(), *portal->sessions().begin(),
                                     "toggle-shift-command-space"));
  portal->activate();
  ASSERT_TRUE(driver.runUntil([&] { return driver.presses >= 1; }));
  driver.drain();
  EXPECT_EQ(driver.presses, 1);
}

// A new chord closes the old session first, and the new session is created
// only once the portal has answered the close, while the loop goes on; no
// press of the old session counts after the release.
TEST_F(FakePortalTest, ARebindWaitsForTheCloseOnTheLoop) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  portal->holdCalls();
  portal->activate();  // sent before the release below, read after it
  EXPECT_TRUE(service->release());
  ASSERT_EQ(service->bind(Chord::optionCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(portal->waitForCall("Close"));
  driver.drain();
  EXPECT_EQ(driver.presses, 0);
  EXPECT_EQ(portal->calls().size(), 3u) << "nothing new before the close is answered";
  portal->answerHeld();
  ASSERT_TRUE(driver.runUntilBindings(2));
  EXPECT_TRUE(driver.bindings[1].isBound);
  EXPECT_EQ(portal->calls(), (std::vector<std::string>{"Register com.tarnwheel.ulvo.zuvav-launcher",
                                                      "CreateSession toggle-shift-command-space=LOGO+SHIFT+space",
                                                      "BindShortcuts toggle-shift-command-space=LOGO+SHIFT+space",
                                                      "Close",
                                                      "CreateSession toggle-option-command-space=LOGO+ALT+space",
                                                      "BindShortcuts toggle-option-command-space=LOGO+ALT+space"}));
}

// A burst of messages (a flood from the portal, or from anyone: signals sent
// to us pass every rule) is handled a turn's worth at a time, so the loop's
// other work (the queue, a stop) runs in between; none of them is lost.
TEST_F(FakePortalTest, ABurstOfMessagesLeavesTheLoopToOtherWork) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  constexpr int kBurst = 400;
  portal->activateMany(kBurst);  // all in our socket before the loop runs
  std::optional<int> pressesWhenOtherWorkRan;
  auto events = driver.events();
  auto countPress = events.pressed;
  events.pressed = [&, countPress] {
    if (driver.presses == 0) {
      driver.actor().post([&] { pressesWhenOtherWorkRan = driver.presses; });
    }
    countPress();
  };
  ASSERT_TRUE(service->start(std::move(events)));  // the same connection, new events
  ASSERT_TRUE(driver.runUntil([&] { return driver.presses >= kBurst; }));
  ASSERT_TRUE(pressesWhenOtherWorkRan);
  EXPECT_LT(*pressesWhenOtherWorkRan, kBurst) << "the burst held the loop until it was all handled";
  driver.drain();
  EXPECT_EQ(driver.presses, kBurst);
}

TEST_F(FakePortalTest, APortalThatGoesAwayIsReportedAndTheNextOneBindsAgain) {
  startPortal();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  portal.reset();
  ASSERT_TRUE(driver.runUntilBindings(2));
  EXPECT_FALSE(driver.bindings[1].isBound);
  startPortal({.trigger = "Meta+Shift+Space"});
  ASSERT_TRUE(driver.runUntilBindings(3));
  EXPECT_TRUE(driver.bindings[2].isBound);
  EXPECT_EQ(portal->calls().size(), 3u) << "registered and bound afresh";
  portal->activate();
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 1; }));
}

// --- where real buses differ, and hostile peers ----------------------------------------

class StockBusPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StockSessionBus::start(work.path());
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
  }
  void TearDown() override {
    service.reset();
    portal.reset();
  }
  void startService() {
    service = std::make_unique<LauncherPortalHotKeyService>(driver.actor(),
                                                            LauncherPortalHotKeyService::Options{bus->address()});
    auto events = driver.events();
    events.connectionLost = [this](const std::string& reason) {
      lostReasons.push_back(reason);
      driver.actor().stop();
    };
    ASSERT_TRUE(service->start(std::move(events)));
  }
  void startPortal(FakeGlobalShortcutsPortal::Behaviour behaviour = {}) {
    portal = std::make_unique<FakeGlobalShortcutsPortal>(bus->address(), behaviour);
    ASSERT_TRUE(portal->isConnected());
  }

  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  std::optional<StockSessionBus> bus;
  std::unique_ptr<LauncherPortalHotKeyService> service;
  std::unique_ptr<FakeGlobalShortcutsPortal> portal;
  std::vector<std::string> lostReasons;
};

// Another client answers each of the service's calls before the portal does,
// with an error and with a made-up request handle: neither is believed, and
// the portal's own answers bind the shortcut.
TEST_F(StockBusPortalTest, RepliesFromAnotherPeerAreIgnored) {
  // The loop runs until the portal holds a call.
  startPortal({.holdsCalls = true, .onHeld = [this] { driver.actor().post([this] { driver.actor().stop(); }); }});
  startService();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  for (const std::string member : {"Register", "CreateSession", "BindShortcuts"}) {
    SCOPED_TRACE(member);
    testsupport::runLoop(driver.actor(), 20s);
    const auto call = portal->waitForCall(member);
    ASSERT_TRUE(call);
    ASSERT_TRUE(sendForgedReplies(bus->address(), call->sender, static_cast<std::uint32_t>(call->serial)));
    driver.drain();  // the forgeries are read (and dropped) before the answer comes
    EXPECT_TRUE(driver.bindings.empty()) << "a forged reply ended the bind";
    // The real answer; the next step's call is held again.
    portal->answerHeld();
    if (member != "BindShortcuts") portal->holdCalls();
  }
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_EQ(driver.bindings[0].trigger, "Meta+Shift+Space");
  EXPECT_EQ(portal->calls().size(), 3u);
}

// A portal that never answers holds nothing up: bind, release and a new bind
// return at once, and the loop goes on with other work meanwhile.
TEST_F(StockBusPortalTest, APortalThatNeverAnswersBlocksNothing) {
  startPortal({.holdsCalls = true, .onHeld = [this] { driver.actor().post([this] { driver.actor().stop(); }); }});
  startService();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  testsupport::runLoop(driver.actor(), 20s);
  ASSERT_TRUE(portal->waitForCall("Register"));
  EXPECT_TRUE(service->release());
  ASSERT_EQ(service->bind(Chord::optionCommandSpace), LauncherBindResult::pending);
  bool ranMeanwhile = false;
  driver.actor().post([&] {
    ranMeanwhile = true;
    driver.actor().stop();
  });
  // The held call of the new bind stops the loop too, and may come first.
  for (int turn = 0; turn < 2 && !ranMeanwhile; ++turn) testsupport::runLoop(driver.actor(), 20s);
  EXPECT_TRUE(ranMeanwhile);
  EXPECT_TRUE(driver.bindings.empty());
}

// The bus going away for good is the connection lost, reported once; what
// was bound is reported lost first.
TEST_F(StockBusPortalTest, ALostBusIsReportedAsTheConnectionLost) {
  startPortal();
  startService();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  ASSERT_TRUE(driver.bindings[0].isBound);
  portal.reset();
  ASSERT_TRUE(driver.runUntilBindings(2));  // the portal's name went with it
  bus->stop();
  testsupport::runLoop(driver.actor(), 20s);
  ASSERT_EQ(lostReasons.size(), 1u);
  EXPECT_NE(lostReasons[0].find("session bus"), std::string::npos) << lostReasons[0];
  EXPECT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
}

// The probe and the service share one connection, and only the portal's own
// answer to the probe counts.
TEST_F(StockBusPortalTest, TheProbeBelievesOnlyThePortalAndHandsItsConnectionOn) {
  startPortal({.holdsCalls = true, .answersVersion = true});
  std::future<bool> offered = std::async(std::launch::async, [&] {
    return LauncherPortalHotKeyService::isOfferedOnSessionBus(bus->address());
  });
  const auto call = portal->waitForCall("Get");
  ASSERT_TRUE(call);
  ASSERT_TRUE(sendForgedReplies(bus->address(), call->sender, static_cast<std::uint32_t>(call->serial)));
  portal->answerHeld();
  EXPECT_TRUE(offered.get()) << "the forged error was believed";
  startService();
  ASSERT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_EQ(portal->lastClient(), call->sender) << "the service uses the probe's connection";
}

// A bus that takes the connection and then says nothing (not even to
// authenticate us): start and bind return at once, the loop goes on with
// other work, and nothing is reported before the bus's deadline.
TEST(PortalOnASilentBus, NothingWaitsForIt) {
  testsupport::TemporaryDirectory work;
  const std::filesystem::path socketPath = work.path() / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, never accepted
  ServiceDriver driver;
  std::vector<std::string> lost;
  {
    LauncherPortalHotKeyService service(driver.actor(), {"unix:path=" + socketPath.string()});
    auto events = driver.events();
    events.connectionLost = [&](const std::string& reason) { lost.push_back(reason); };
    ASSERT_TRUE(service.start(std::move(events)));
    EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
    bool ranMeanwhile = false;
    driver.actor().post([&] {
      ranMeanwhile = true;
      driver.actor().stop();
    });
    testsupport::runLoop(driver.actor(), 20s);
    EXPECT_TRUE(ranMeanwhile);
    EXPECT_TRUE(service.release());
  }
  ::close(listener);
  EXPECT_TRUE(driver.bindings.empty());
  EXPECT_TRUE(lost.empty());
}

TEST(PortalWithoutBus, StartFailsAndBindFails) {
  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  LauncherPortalHotKeyService service(driver.actor(), {"unix:path=" + (work.path() / "no-bus").string()});
  EXPECT_FALSE(service.start(driver.events()));
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
  EXPECT_TRUE(service.release());
  EXPECT_FALSE(LauncherPortalHotKeyService::isOfferedOnSessionBus("unix:path=" + (work.path() / "no-bus").string()));
}

}  // namespace
