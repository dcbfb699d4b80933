// The GlobalShortcuts portal back end against a real KDE Plasma desktop.

#include <gtest/gtest.h>

#include "control/support/LoopTestSupport.hpp"
#include "control/support/TestSupport.hpp"
#include "linux/LauncherPortalHotKeyService.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;

TEST(Explore, Kde) {
  testsupport::TemporaryDirectory work;
  auto session = KdeSession::start(work.path());
  ASSERT_TRUE(session) << session.error();
  auto actor = makeUlvoZuvavEpollMainActor();
  LauncherPortalHotKeyService service(*actor, {.busAddress = session->busAddress()});
  int presses = 0;
  std::vector<LauncherHotKeyBinding> bindings;
  ASSERT_TRUE(service.start({[&] { ++presses; actor->stop(); }, [&](const LauncherHotKeyBinding& b) { bindings.push_back(b); actor->stop(); }}));
  EXPECT_EQ(service.bind(UlvoZuvavShortcutChord::shiftCommandSpace), LauncherBindResult::pending);
  EXPECT_TRUE(testsupport::runLoop(*actor, std::chrono::seconds(10)));
  ASSERT_EQ(bindings.size(), 1u);
  std::printf("bound=%d trigger='%s'\n", bindings[0].isBound, bindings[0].trigger.c_str());
  ASSERT_TRUE(session->press({{125, 42, 57}}));
  EXPECT_TRUE(testsupport::runLoop(*actor, std::chrono::seconds(10)));
  std::printf("presses=%d\n", presses);
  std::system(("tail -n 30 " + (work.path() / "xdg-desktop-portal-kde.log").string()).c_str());
}

}  // namespace
