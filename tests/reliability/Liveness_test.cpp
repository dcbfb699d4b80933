// The real launcher kept alive and answering when its peer or its
// surroundings let it down: a stop that is prepared and never completed, an
// inbound entry it cannot remove, a press whose toggle cannot be queued, a
// second launcher of the same user, a press asked for by another process, its
// notification directory removed under it, and too few file descriptors.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "reliability/support/Reliability.hpp"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;
using reliability::countOccurrences;
using reliability::LauncherSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIdentifier = "7A1C1E55-0000-4000-8000-0000000000A1";

// A real key press of the default chord on the sandbox's display.
void pressShortcut(const LauncherSandbox& sandbox) {
  auto outcome = toolsupport::runChild("/usr/bin/xdotool", {"key", "super+shift+space"}, sandbox.environment());
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
}

void runTool(const LauncherSandbox& sandbox, const std::vector<std::string>& arguments) {
  auto outcome = sandbox.tool(arguments);
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
}

bool isAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// --- a prepared stop that never completes ---------------------------------------

// The sandbox's launcher replaced by the build whose prepared stop is bounded
// by 300 ms: the same program but for that one constant.
void useShortStopDeadline(const LauncherSandbox& sandbox) {
  const std::filesystem::path shortDeadline = ULVO_ZUVAV_BINARY_DIR "/tests/Ulvo_Zuvav_Launcher_short_stop_deadline";
  std::filesystem::remove(sandbox.launcherProgram());
  std::filesystem::copy_file(shortDeadline, sandbox.launcherProgram());
}

// A main application that saves its state or asks its user before it sends
// its terminate: past the bound the launcher takes its shortcut back, and
// the late terminate still ends it, as the main application believes.
TEST(LivenessTest, APreparedStopPastItsDeadlineGivesTheShortcutBackYetALateTerminateStillEndsTheLauncher) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  useShortStopDeadline(sandbox);
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();

  runTool(sandbox, {"enqueue", "app-to-launcher", "prepare-stop", kIdentifier});
  runTool(sandbox, {"post"});
  ASSERT_TRUE(sandbox.logged("Shortcut release acknowledged")) << sandbox.launcher().err();
  // Nobody follows up in time: the launcher takes its shortcut back by itself.
  ASSERT_TRUE(sandbox.logged("Prepared stop abandoned after 0.3 s without a termination request; global shortcut "
                             "taken back; a late termination request for it is still honoured"))
      << sandbox.launcher().err();

  // The key works again, and so does a press asked for by the tool.
  pressShortcut(sandbox);
  ASSERT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
  runTool(sandbox, {"press"});
  ASSERT_TRUE(sandbox.logged("Toggle delivered to the running app; launch skipped")) << sandbox.launcher().err();

  // The terminate comes late, well past the deadline, and is verified.
  runTool(sandbox, {"enqueue", "app-to-launcher", "terminate", kIdentifier});
  runTool(sandbox, {"post"});
  const auto outcome = sandbox.finishLauncher();
  sandbox.endMainApplications();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
  EXPECT_EQ(countOccurrences(outcome.err, "Prepared stop abandoned"), 1) << outcome.err;
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut received; toggle queued"), 2) << outcome.err;
  // Registered at start and once more when the shortcut was taken back.
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut registered"), 2) << outcome.err;
}

// What replaces the prepared stop (a new configuration) makes its late
// terminate an unverified one.
TEST(LivenessTest, AConfigureAfterTheDeadlineForgetsThePreparedStop) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  useShortStopDeadline(sandbox);
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  runTool(sandbox, {"enqueue", "app-to-launcher", "prepare-stop", kIdentifier});
  runTool(sandbox, {"post"});
  ASSERT_TRUE(sandbox.logged("Prepared stop abandoned")) << sandbox.launcher().err();

  runTool(sandbox, {"set-shortcut", "shift-command-space"});
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  runTool(sandbox, {"enqueue", "app-to-launcher", "terminate", kIdentifier});
  runTool(sandbox, {"post"});
  ASSERT_TRUE(reliability::waitUntilIdle(sandbox.launcher().pid()));
  EXPECT_TRUE(isAlive(sandbox.launcher().pid()));
  sandbox.launcher().sendSignal(SIGTERM);
  const auto outcome = sandbox.finishLauncher();
  sandbox.endMainApplications();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, Not(HasSubstr("Verified termination request received")));
}

TEST(LivenessTest, APreparedStopCompletedInTimeStillStopsTheLauncher) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  const auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Prepared stop abandoned")));
}

// --- an inbound entry the launcher cannot remove -------------------------------

// A prepare-stop in a queue directory the launcher may not write: every drain
// meets it again, and each acknowledgement's own signal wakes the launcher
// (and the main application, which drains the acknowledgement and so frees
// room for the next). Acted on once, the entry must not be acted on again.
TEST(LivenessTest, AnEntryThatCannotBeRemovedIsActedOnOnceWhileAPeerDrainsTheOtherSide) {
  LauncherSandbox sandbox(LauncherSandbox::User::unprivilegedWhenRoot);
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.makeStore();
  runTool(sandbox, {"enqueue", "app-to-launcher", "prepare-stop", kIdentifier});
  const auto inbound = sandbox.queue(Direction::appToLauncher);
  ASSERT_EQ(::chmod(inbound.c_str(), 0500), 0) << std::strerror(errno);

  // The main application's side: drains launcher-to-app at start and on every signal.
  auto peer = sandbox.spawnTool({"watch"});
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Shortcut release acknowledged")) << sandbox.launcher().err();
  ASSERT_TRUE(peer->waitForOutput("did-unregister-hotkey")) << peer->err();
  // A launcher caught in the cycle never goes back to sleep.
  ASSERT_TRUE(reliability::waitUntilIdle(sandbox.launcher().pid())) << "the launcher keeps acting on the entry";
  // Another signal still finds the entry and leaves it alone.
  runTool(sandbox, {"post"});
  ASSERT_TRUE(reliability::waitUntilIdle(sandbox.launcher().pid()));

  sandbox.launcher().sendSignal(SIGTERM);
  const auto outcome = sandbox.finishLauncher();
  peer->sendSignal(SIGTERM);
  const auto peerOutcome = peer->finish();
  ::chmod(inbound.c_str(), 0700);
  EXPECT_EQ(countOccurrences(outcome.err, "Shortcut release acknowledged"), 1) << outcome.err;
  EXPECT_EQ(countOccurrences(outcome.err, "could not be removed from app-to-launcher"), 1) << outcome.err;
  EXPECT_EQ(countOccurrences(peerOutcome.out, "did-unregister-hotkey"), 1) << peerOutcome.out;
  reliability::reportFigures("unremovable-entry",
                             {{"acknowledgements", std::to_string(countOccurrences(outcome.err,
                                                                                   "Shortcut release acknowledged"))},
                              {"peer-received", std::to_string(countOccurrences(peerOutcome.out,
                                                                                "did-unregister-hotkey"))}});
}

// --- a toggle that cannot be queued ---------------------------------------------

TEST(LivenessTest, AToggleThatCannotBeQueuedStillLaunchesTheMainApplication) {
  struct Case {
    const char* name;
    std::function<void(const LauncherSandbox&)> breakQueue;
    const char* reason;
  };
  const Case cases[] = {
      {"queue full",
       [](const LauncherSandbox& sandbox) {
         for (int i = 0; i < UlvoZuvavControlConstants::maximumQueuedMessages; ++i) {
           const auto identifier = reliability::sequencedIdentifier(0xF011, static_cast<std::uint64_t>(i));
           char name[64];
           std::snprintf(name, sizeof name, "%020d-", i);
           const auto file = sandbox.queue(Direction::launcherToApp) / (name + identifier.uuidString() + ".json");
           testsupport::writeFile(file, UlvoZuvavControlMessage(Kind::toggle, identifier).encode());
           sandbox.giveToLauncherUser(file);
         }
       },
       "The Ulvo Vazid control queue is full."},
      {"queue not writable",
       [](const LauncherSandbox& sandbox) {
         ASSERT_EQ(::chmod(sandbox.queue(Direction::launcherToApp).c_str(), 0500), 0) << std::strerror(errno);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox(LauncherSandbox::User::unprivilegedWhenRoot);
    ASSERT_EQ(sandbox.failure(), "");
    sandbox.makeStore();
    c.breakQueue(sandbox);
    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
    pressShortcut(sandbox);
    EXPECT_TRUE(sandbox.logged("Toggle enqueue failed: ")) << sandbox.launcher().err();
    EXPECT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
    sandbox.launcher().sendSignal(SIGTERM);
    const auto outcome = sandbox.finishLauncher();
    sandbox.endMainApplications();
    ::chmod(sandbox.queue(Direction::launcherToApp).c_str(), 0700);
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_EQ(countOccurrences(outcome.err, "Toggle enqueue failed: "), 1) << outcome.err;
    // Nothing was queued, so nothing was said to be queued or delivered.
    EXPECT_THAT(outcome.err, Not(HasSubstr("toggle queued")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Toggle delivered")));
  }
}

// --- one launcher per user ---------------------------------------------------------

TEST(LivenessTest, ASecondLauncherOfTheSameUserLeavesWithoutTouchingTheQueueOrTheKeys) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  const pid_t first = sandbox.launcher().pid();
  // Once applied, start-up is over, and what the launcher bound is in its record.
  runTool(sandbox, {"set-shortcut", "option-command-space"});
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  auto record = UlvoZuvavLauncherInstance::running(sandbox.storeRoot());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, first);
  EXPECT_EQ(record->backEnd, "X11");
  EXPECT_EQ(record->trigger, "Super+Alt+Space");

  // Waiting, unsignalled: a second launcher that drained would take it.
  runTool(sandbox, {"enqueue", "app-to-launcher", "configure"});
  auto second = sandbox.spawnLauncher();
  const auto secondOutcome = second->finish();
  EXPECT_TRUE(secondOutcome.exited);
  EXPECT_EQ(secondOutcome.exitStatus, 0);
  EXPECT_EQ(countOccurrences(secondOutcome.err, "\n"), 1) << secondOutcome.err;
  EXPECT_THAT(secondOutcome.err,
              HasSubstr("Another launcher (pid " + std::to_string(first) + ") runs for this user; exiting"));
  const auto has = sandbox.tool({"has", "configure", "app-to-launcher"});
  EXPECT_EQ(has.exitStatus, 0) << has.out << has.err;
  // The first one still owns the keys, and its record is its own.
  auto press = toolsupport::runChild("/usr/bin/xdotool", {"key", "super+alt+space"}, sandbox.environment());
  ASSERT_EQ(press.exitStatus, 0) << press.err;
  EXPECT_TRUE(sandbox.logged("Global shortcut received; toggle queued")) << sandbox.launcher().err();
  EXPECT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
  record = UlvoZuvavLauncherInstance::running(sandbox.storeRoot());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, first);

  // The main application the press started reads launcher-to-app too.
  sandbox.endMainApplications();
  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  EXPECT_EQ(sandbox.finishLauncher().exitStatus, 0);
  // Its lock went with it.
  EXPECT_FALSE(UlvoZuvavLauncherInstance::running(sandbox.storeRoot()).has_value());
}

// --- a press asked for by another process -------------------------------------------

TEST(LivenessTest, APressRequestIsOnePressOfTheShortcutExceptDuringAPreparedStop) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  // Posting needs no loop; the center only asks its actor for observers.
  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(sandbox.notificationDirectory(), *actor);
  auto press = [&] { center->postNotification(UlvoZuvavLauncherInstance::pressSignalName); };

  press();
  ASSERT_TRUE(sandbox.logged("Global shortcut received; toggle queued")) << sandbox.launcher().err();
  ASSERT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
  press();
  ASSERT_TRUE(sandbox.logged("Toggle delivered to the running app; launch skipped")) << sandbox.launcher().err();

  // Released for a stop, the shortcut cannot be pressed, nor asked to be.
  runTool(sandbox, {"enqueue", "app-to-launcher", "prepare-stop", kIdentifier});
  runTool(sandbox, {"post"});
  ASSERT_TRUE(sandbox.logged("Shortcut release acknowledged")) << sandbox.launcher().err();
  press();
  // Posted after the press, so handled after it.
  runTool(sandbox, {"set-shortcut", "shift-command-space"});
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  sandbox.launcher().sendSignal(SIGTERM);
  const auto outcome = sandbox.finishLauncher();
  sandbox.endMainApplications();
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut received; toggle queued"), 2) << outcome.err;
  EXPECT_EQ(countOccurrences(outcome.err, "Exact app launch completed"), 1) << outcome.err;
}

// The command a Wayland user binds to the chord, and the status a developer
// reads, against the real launcher: the tool's press is a press, and what the
// launcher bound is what status shows.
TEST(LivenessTest, TheToolsPressAndStatusSpeakToTheRunningLauncher) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  auto before = sandbox.tool({"press"});
  EXPECT_EQ(before.exitStatus, 1) << before.out << before.err;
  EXPECT_THAT(before.err, HasSubstr("No launcher runs for this user"));

  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  runTool(sandbox, {"set-shortcut", "super+alt+space"});
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  const auto status = sandbox.tool({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("launcher: pid " + std::to_string(sandbox.launcher().pid())));
  EXPECT_THAT(status.out, HasSubstr("X11"));
  EXPECT_THAT(status.out, HasSubstr("Super+Alt+Space"));

  auto pressed = sandbox.tool({"press"});
  EXPECT_EQ(pressed.exitStatus, 0) << pressed.out << pressed.err;
  ASSERT_TRUE(sandbox.logged("Global shortcut received; toggle queued")) << sandbox.launcher().err();
  ASSERT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
  sandbox.endMainApplications();

  sandbox.launcher().sendSignal(SIGTERM);
  const auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut received; toggle queued"), 1) << outcome.err;
  auto after = sandbox.tool({"press"});
  EXPECT_EQ(after.exitStatus, 1) << after.out << after.err;
}

// Past the kernel's queue of 16,384 events the center wakes every observer,
// since it cannot know which names were posted: a drain more is harmless, a
// press more would toggle the main application unasked.
TEST(LivenessTest, ASignalStormThatOverflowsTheEventQueueIsNeverTakenForAPress) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(sandbox.notificationDirectory(), *actor);
  // Each post of the signal is an event of its own between two of another
  // name: 20,000 events outrun the queue.
  for (int i = 0; i < 10'000; ++i) {
    UlvoZuvavDarwinSignal::post(*center);
    center->postNotification("com.tarnwheel.ulvo.zuvav.reliability.noise");
  }
  ASSERT_TRUE(reliability::waitUntilIdle(sandbox.launcher().pid()));
  // A real request is still one press.
  center->postNotification(UlvoZuvavLauncherInstance::pressSignalName);
  ASSERT_TRUE(sandbox.logged("Exact app launch completed")) << sandbox.launcher().err();
  sandbox.launcher().sendSignal(SIGTERM);
  const auto outcome = sandbox.finishLauncher();
  sandbox.endMainApplications();
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut received; toggle queued"), 1) << outcome.err;
}

// --- the notification directory vanishing --------------------------------------------

TEST(LivenessTest, TheNotificationDirectoryIsMadeAgainWhenItVanishesUnderTheLauncher) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> vanish;
  };
  const Case cases[] = {
      {"removed", [](const std::filesystem::path& directory) { std::filesystem::remove_all(directory); }},
      {"moved away",
       [](const std::filesystem::path& directory) {
         std::filesystem::rename(directory, directory.string() + ".old");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    ASSERT_EQ(sandbox.failure(), "");
    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
    c.vanish(sandbox.notificationDirectory());
    ASSERT_TRUE(sandbox.logged("Notification directory " + sandbox.notificationDirectory().string() +
                               " was removed or moved away; made it again and listening there"))
        << sandbox.launcher().err();
    struct stat status {};
    ASSERT_EQ(::lstat(sandbox.notificationDirectory().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // A post from another process reaches it again.
    runTool(sandbox, {"set-shortcut", "option-command-space"});
    EXPECT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
    sandbox.launcher().sendSignal(SIGTERM);
    const auto outcome = sandbox.finishLauncher();
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(countOccurrences(outcome.err, "was removed or moved away"), 1) << outcome.err;
  }
}

TEST(LivenessTest, ANotificationDirectoryOtherThanTheFirstCandidateIsNamedAtStart) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  // The runtime directory's candidate is open to others: passed over.
  const auto refused = sandbox.notificationDirectory();
  ASSERT_EQ(::mkdir(refused.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(refused.c_str(), 0755), 0);
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  EXPECT_THAT(sandbox.launcher().err(),
              HasSubstr("(passed over " + refused.string() +
                        ": it is not a directory of yours that only you may use (mode 0700)"));
  EXPECT_THAT(sandbox.launcher().err(), HasSubstr("Notification directory: /"));
  // The tool chooses the same way, so its post still reaches the launcher.
  runTool(sandbox, {"set-shortcut", "option-command-space"});
  EXPECT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
}

// --- too few file descriptors ---------------------------------------------------------

// Every open-file limit from one that leaves the loader or the loop without
// its descriptors to one the launcher works under (where each step fails
// moves with the descriptors the test runner lets the child inherit). Whatever the limit, a launcher that cannot
// do all of its job says why, once, with the system's own reason, and never
// blames a missing container.
TEST(LivenessTest, TooFewFileDescriptorsAreReportedOnceWithTheirCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open files of their own (the memory map, their
  // reports), and fail in their own words first when none are left.
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  std::vector<std::pair<std::string, std::string>> figures;
  bool sawAWorkingLauncher = false;
  for (unsigned limit = 4; limit <= 20; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    auto launcher = sandbox.spawnLauncher(limit);
    // Its first line of the launcher's log; or the stream ends (the loop
    // aborted). A launcher that starts says where its keys come from first,
    // then how their registration went.
    if (launcher->waitForError("lifecycle") && launcher->err().find("Global shortcut back end") != std::string::npos) {
      launcher->waitForError("Global shortcut regist");
    }
    launcher->sendSignal(SIGTERM);
    const auto outcome = launcher->finish();
    // Below a handful of descriptors the dynamic loader fails before the
    // launcher runs, and says so in its own words (errno 24 is EMFILE).
    const int reasons =
        countOccurrences(outcome.err, "Too many open files") + countOccurrences(outcome.err, "Error 24");
    const bool complete = outcome.exited && outcome.exitStatus == 0 && reasons == 0 &&
                          outcome.err.find(" error ") == std::string::npos &&
                          outcome.err.find(" fault ") == std::string::npos;
    if (!complete) {
      EXPECT_EQ(reasons, 1) << outcome.err;
    }
    EXPECT_THAT(outcome.err, Not(HasSubstr("container is unavailable")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("X display unavailable")));
    sawAWorkingLauncher = sawAWorkingLauncher || complete;
    figures.emplace_back("limit-" + std::to_string(limit), complete ? "works" : "says-why");
    if (sawAWorkingLauncher && complete && limit >= 16) break;
  }
  EXPECT_TRUE(sawAWorkingLauncher);
  reliability::reportFigures("descriptor-limits", figures);
}

}  // namespace
