// Choosing the hot-key back end from the session.

#include <gtest/gtest.h>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherHotKeyBackEnds.hpp"
#include "linux/LauncherPortalHotKeyService.hpp"
#include "wayland/support/PortalPeers.hpp"
#include "wayland/support/ServiceDriver.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;

// One session: the display names and sway socket as found in the environment, what the portal
// question answers, the expected choice and service name, and whether the question must be asked
// exactly once.
struct ChoiceCase {
  const char* name;
  const char* display;
  const char* waylandDisplay;
  const char* swaySocket;
  bool portalOffers;
  LauncherHotKeyBackEnd expected;
  const char* backEndName;
  bool asksThePortal;

  // Makes gtest print the case's name instead of its bytes.
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class BackEndChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackEndChoiceTest, FollowsTheSession) {
  const ChoiceCase& c = GetParam();
  int portalQuestions = 0;
  // LauncherSessionFacts takes the Wayland display, the sway socket, the portal question and then
  // the X display, an order different from ChoiceCase's.
  const LauncherSessionFacts facts{c.waylandDisplay, c.swaySocket,
                                   [&] {
                                     ++portalQuestions;
                                     return c.portalOffers;
                                   },
                                   c.display};
  EXPECT_EQ(chooseLauncherHotKeyBackEnd(facts), c.expected);
  // The count is checked before the service below is made from the same facts, so it reflects the
  // choice alone.
  EXPECT_EQ(portalQuestions, c.asksThePortal ? 1 : 0) << "the portal is asked only in a Wayland session";

  ServiceDriver driver;
  auto service = makeLauncherHotKeyService(driver.actor(), facts);
  ASSERT_TRUE(service);
  // Both the none and the noDisplay choices give a service named "none".
  EXPECT_EQ(service->backEndName(), c.backEndName);
}

// The table shows a named Wayland display always asking the portal and the portal winning over a
// sway socket. Without Wayland, any X display gives X11 without asking, and no display at all
// gives noDisplay, even when a sway socket path is left over.
INSTANTIATE_TEST_SUITE_P(
    Sessions, BackEndChoiceTest,
    ::testing::Values(
        ChoiceCase{"WaylandWithPortal", ":0", "wayland-0", "", true, LauncherHotKeyBackEnd::portal,
                   "GlobalShortcuts portal", true},
        ChoiceCase{"PortalWinsOverSway", ":0", "wayland-0", "/run/user/1/sway-ipc.sock", true,
                   LauncherHotKeyBackEnd::portal, "GlobalShortcuts portal", true},
        ChoiceCase{"SwayWithoutPortal", "", "wayland-1", "/run/user/1/sway-ipc.sock", false,
                   LauncherHotKeyBackEnd::sway, "sway", true},
        ChoiceCase{"WaylandWithNeither", ":0", "wayland-0", "", false, LauncherHotKeyBackEnd::none, "none", true},
        ChoiceCase{"X11", ":0", "", "", true, LauncherHotKeyBackEnd::x11, "X11", false},
        ChoiceCase{"X11EvenWithASwaySocketLeftOver", ":0", "", "/run/user/1/sway-ipc.sock", false,
                   LauncherHotKeyBackEnd::x11, "X11", false},
        ChoiceCase{"NoDisplayNamedAtAll", "", "", "", true, LauncherHotKeyBackEnd::noDisplay, "none", false},
        ChoiceCase{"NoDisplayButASwaySocketLeftOver", "", "", "/run/user/1/sway-ipc.sock", false,
                   LauncherHotKeyBackEnd::noDisplay, "none", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackEndLine, NamesTheBackEndOrTellsTheUserWhatToBind) {
  ServiceDriver driver;
  // Wayland is named, no sway socket is given and the portal declines, so the none back end is
  // chosen even though ":0" is also set.
  const LauncherSessionFacts none{"wayland-0", "", [] { return false; }, ":0"};
  const auto line = launcherHotKeyBackEndLine(*makeLauncherHotKeyService(driver.actor(), none));
  EXPECT_EQ(line,
            "No global shortcut back end on this Wayland session; bind the command `ulvo-zuvav-control press` to "
            "Super+Shift+Space in the desktop's keyboard settings");
  const LauncherSessionFacts nothing{"", "", [] { return false; }, ""};
  EXPECT_EQ(launcherHotKeyBackEndLine(*makeLauncherHotKeyService(driver.actor(), nothing)),
            "No display is named (neither DISPLAY nor WAYLAND_DISPLAY is set), so no global shortcut can be bound; "
            "running on the bound command: `ulvo-zuvav-control press` presses it");
  // The socket path need not exist; only naming it in a Wayland session makes the line say sway.
  const LauncherSessionFacts sway{"wayland-0", "/nowhere.sock", [] { return false; }, ""};
  EXPECT_EQ(launcherHotKeyBackEndLine(*makeLauncherHotKeyService(driver.actor(), sway)), "Global shortcut back end: sway");
}

// The back end that binds nothing never says it did: each bind reports an
// unbound binding whose problem is the way out for the chord asked for, and
// answers failed; start and release succeed, so the stop handshake runs.
TEST(NoBackEnd, BindsNothingAndSaysWhatTheUserMustDo) {
  ServiceDriver driver;
  const LauncherSessionFacts nothing{"", "", [] { return false; }, ""};
  auto service = makeLauncherHotKeyService(driver.actor(), nothing);
  // start must succeed even though nothing can be bound, so a caller can still run its stop
  // handshake.
  ASSERT_TRUE(service->start(driver.events()));
  struct Case {
    UlvoZuvavShortcutChord chord;
    const char* problem;
  };
  const Case cases[] = {
      {UlvoZuvavShortcutChord::shiftCommandSpace,
       "No global shortcut can be bound here; bind the command `ulvo-zuvav-control press` to Super+Shift+Space in "
       "the desktop's keyboard settings"},
      {UlvoZuvavShortcutChord::optionCommandSpace,
       "No global shortcut can be bound here; bind the command `ulvo-zuvav-control press` to Super+Alt+Space in "
       "the desktop's keyboard settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // Each bind must add exactly one binding record to the driver.
    const auto before = driver.bindings.size();
    EXPECT_EQ(service->bind(c.chord), LauncherBindResult::failed);
    ASSERT_EQ(driver.bindings.size(), before + 1);
    EXPECT_FALSE(driver.bindings.back().isBound);
    EXPECT_EQ(driver.bindings.back().problem, c.problem);
    // Release succeeds after each failed bind, so both chords are tried on the same started
    // service.
    EXPECT_TRUE(service->release());
  }
}

TEST(PortalQuestion, IsAnsweredByThePortalOnTheBus) {
  testsupport::TemporaryDirectory work;
  auto bus = PrivateBus::start(work.path());
  ASSERT_TRUE(bus) << bus.error();
  // On a fresh private bus nothing owns the portal name.
  EXPECT_FALSE(LauncherPortalHotKeyService::isOfferedOnSessionBus(bus->address())) << "no portal at all";
  FakeGlobalShortcutsPortal portal(bus->address(), {});
  ASSERT_TRUE(portal.isConnected());
  // Waiting for the name to be owned keeps the next check from racing the test portal's
  // registration.
  ASSERT_TRUE(waitForBusName(bus->address(), "org.freedesktop.portal.Desktop"));
  // The test portal serves methods only, no properties: a portal that does
  // not answer for the interface does not offer it.
  EXPECT_FALSE(LauncherPortalHotKeyService::isOfferedOnSessionBus(bus->address()));
}

TEST(PortalQuestion, KdeOffersGlobalShortcuts) {
  // Missing KDE parts fail the test rather than skipping it.
  if (auto missing = missingKdeParts()) FAIL() << *missing;
  testsupport::TemporaryDirectory work;
  auto session = KdeSession::start(work.path());
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(LauncherPortalHotKeyService::isOfferedOnSessionBus(session->busAddress()));
  ASSERT_TRUE(session->stopPortal());
  // The same bus address gives false once the portal stops, so the answer follows what is on the
  // bus when the call is made.
  EXPECT_FALSE(LauncherPortalHotKeyService::isOfferedOnSessionBus(session->busAddress()));
}

}  // namespace
