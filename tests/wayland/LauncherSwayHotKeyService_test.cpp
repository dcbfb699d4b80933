// The sway back end against a real headless sway run by an unprivileged user,
// pressed through sway's virtual-keyboard protocol (wtype).
//
// A `swaymsg reload` marks the end of a test's presses: sway handles input
// and IPC in order, so the reload event reaches us after the binding events
// of every earlier press, and the service answers it by binding again, which
// it reports. Draining the loop after that report takes every press.

#include <gtest/gtest.h>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherSwayHotKeyService.hpp"
#include "wayland/support/ServiceDriver.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;
using Chord = UlvoZuvavShortcutChord;

const std::vector<std::string> kSuperShift{"logo", "shift"};
const std::vector<std::string> kSuperAlt{"logo", "alt"};
const std::vector<std::string> kSuper{"logo"};

class SwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingSwayParts()) FAIL() << *missing;
    auto started = SwaySession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    service = std::make_unique<LauncherSwayHotKeyService>(driver.actor(), session->socketPath(), SwaySession::kUser);
    ASSERT_TRUE(service->start(driver.events()));
  }
  void TearDown() override {
    service.reset();
    session.reset();
    if (HasFailure()) std::printf("--- sway.log\n%s\n", testsupport::readFile(work.path() / "sway.log").c_str());
  }

  void bindAndWait(Chord chord) {
    const auto before = driver.bindings.size();
    ASSERT_EQ(service->bind(chord), LauncherBindResult::pending);
    ASSERT_TRUE(driver.runUntilBindings(before + 1));
  }

  // Reloads sway and waits until every press before it has been taken.
  void settle() {
    const auto before = driver.bindings.size();
    ASSERT_EQ(session->swaymsg({"reload"}), 0);
    ASSERT_TRUE(driver.runUntilBindings(before + 1));
    driver.drain();
  }

  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  std::optional<SwaySession> session;
  std::unique_ptr<LauncherSwayHotKeyService> service;
};

struct ChordCase {
  const char* name;
  Chord chord;
  const char* swayChord;
  std::vector<std::string> modifiers;
  std::vector<std::string> otherModifiers;

  friend void PrintTo(const ChordCase& c, std::ostream* os) { *os << c.name; }
};

class SwayChordTest : public SwayTest, public ::testing::WithParamInterface<ChordCase> {};

TEST_P(SwayChordTest, EachPressOfTheBoundChordIsOnePressAndOtherChordsAreNone) {
  const ChordCase& c = GetParam();
  bindAndWait(c.chord);
  ASSERT_EQ(driver.bindings.size(), 1u);
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_TRUE(driver.bindings[0].trigger.starts_with(c.swayChord)) << driver.bindings[0].trigger;
  EXPECT_NE(driver.bindings[0].trigger.find("in place of sway's own binding"), std::string::npos);

  ASSERT_TRUE(session->press(c.modifiers, "space", 3));
  ASSERT_TRUE(session->press(c.otherModifiers, "space"));
  ASSERT_TRUE(session->press(kSuper, "space"));
  ASSERT_TRUE(session->press({}, "space"));
  settle();
  EXPECT_EQ(driver.presses, 3);
  EXPECT_TRUE(driver.bindings.back().isBound) << "bound again after the reload";

  // The binding applied after the reload works.
  ASSERT_TRUE(session->press(c.modifiers, "space"));
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 4; }));
}

INSTANTIATE_TEST_SUITE_P(Chords, SwayChordTest,
                         ::testing::Values(ChordCase{"ShiftCommandSpace", Chord::shiftCommandSpace, "Mod4+Shift+space",
                                                     kSuperShift, kSuperAlt},
                                           ChordCase{"OptionCommandSpace", Chord::optionCommandSpace,
                                                     "Mod4+Mod1+space", kSuperAlt, kSuperShift}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwayTest, HoldingTheChordIsOnePress) {
  bindAndWait(Chord::shiftCommandSpace);
  // Held well past sway's key-repeat delay.
  ASSERT_EQ(runToEnd({"/usr/bin/wtype", "-M", "logo", "-M", "shift", "-P", "space", "-s", "1500", "-p", "space", "-m",
                      "shift", "-m", "logo"},
                     session->clientEnvironment(), work.path() / "wtype.log", SwaySession::kUser),
            0);
  settle();
  EXPECT_EQ(driver.presses, 1);
}

TEST_F(SwayTest, RebindingMovesTheShortcut) {
  bindAndWait(Chord::shiftCommandSpace);
  bindAndWait(Chord::optionCommandSpace);
  EXPECT_TRUE(driver.bindings.back().trigger.starts_with("Mod4+Mod1+space"));
  ASSERT_TRUE(session->press(kSuperShift, "space", 2));
  ASSERT_TRUE(session->press(kSuperAlt, "space"));
  settle();
  EXPECT_EQ(driver.presses, 1);
}

TEST_F(SwayTest, AfterReleasePressesDoNothingAndAReloadBindsNothing) {
  bindAndWait(Chord::shiftCommandSpace);
  EXPECT_TRUE(service->release());
  EXPECT_TRUE(service->release()) << "releasing nothing succeeds";
  ASSERT_TRUE(session->press(kSuperShift, "space", 2));
  ASSERT_EQ(session->swaymsg({"reload"}), 0);
  // Bound again only now, so the reload above has been seen by then.
  bindAndWait(Chord::shiftCommandSpace);
  ASSERT_EQ(session->swaymsg({"reload"}), 0);
  ASSERT_TRUE(driver.runUntilBindings(3));
  driver.drain();
  EXPECT_EQ(driver.presses, 0);
}

TEST_F(SwayTest, ASwayThatRestartsIsBoundAgain) {
  bindAndWait(Chord::shiftCommandSpace);
  ASSERT_TRUE(session->restart());
  ASSERT_TRUE(driver.runUntilBindings(3));
  EXPECT_FALSE(driver.bindings[1].isBound);
  EXPECT_TRUE(driver.bindings[2].isBound);
  ASSERT_TRUE(session->press(kSuperShift, "space"));
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 1; }));
}

TEST_F(SwayTest, ASwayOfAnotherUserIsNotTalkedTo) {
  // The service expects a sway of its own user (root here); this one is not.
  LauncherSwayHotKeyService stranger(driver.actor(), session->socketPath());
  EXPECT_FALSE(stranger.start(driver.events()));
  EXPECT_EQ(stranger.bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
}

TEST(SwayWithoutSocket, StartFailsAndBindFails) {
  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  LauncherSwayHotKeyService service(driver.actor(), work.path() / "no-sway.sock");
  EXPECT_FALSE(service.start(driver.events()));
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
  EXPECT_TRUE(service.release());
}

}  // namespace
