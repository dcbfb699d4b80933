// The main application's side meeting the real launcher where the two do not
// share their surroundings: the tool run from an environment whose runtime
// directory differs from the launcher's, and a launcher record of another
// kind planted before the launcher starts.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "reliability/support/Reliability.hpp"

namespace {

using launchersandbox::kTool;
using reliability::countOccurrences;
using reliability::LauncherSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// The sandbox's environment as a shell without XDG_RUNTIME_DIR has it: the
// tool's own notification directory is then another one (/run/user/<uid>,
// or the home's cache where that is missing).
std::vector<std::string> withoutRuntimeDirectory(const LauncherSandbox& sandbox) {
  auto environment = sandbox.environment();
  std::erase_if(environment, [](const std::string& variable) { return variable.starts_with("XDG_RUNTIME_DIR="); });
  return environment;
}

TEST(ToolReachTest, TheToolReachesTheLauncherFromAnEnvironmentWithoutItsRuntimeDirectory) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  const auto elsewhere = withoutRuntimeDirectory(sandbox);
  auto tool = [&](const std::vector<std::string>& arguments) {
    return toolsupport::runChild(kTool, arguments, elsewhere);
  };

  const auto status = tool({"status"});
  ASSERT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("launcher notifications: " + sandbox.notificationDirectory().string() + "\n"));

  const auto set = tool({"set-shortcut", "super+alt+space"});
  EXPECT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_THAT(set.err, HasSubstr("was asked to apply it now"));
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();

  // The main application, already running, so the press toggles it and
  // launches nothing; it is this test's child, ended by its pid.
  const auto mainApplication = sandbox.work() / "Applications/Ulvo Zuvav.app/Contents/Linux/Ulvo Zuvav";
  toolsupport::ChildProcess application(mainApplication, {}, sandbox.environment());
  ASSERT_TRUE(application.waitForError("reading launcher-to-app")) << application.err();
  const auto press = tool({"press"});
  EXPECT_EQ(press.exitStatus, 0) << press.err;
  ASSERT_TRUE(sandbox.logged("Toggle delivered to the running app; launch skipped")) << sandbox.launcher().err();
  ASSERT_TRUE(application.waitForError("ulvo-zuvav-demo-app: shown")) << application.err();

  // Its "quit and stop the launcher" ends the launcher.
  application.sendSignal(SIGUSR1);
  EXPECT_EQ(application.finish().exitStatus, 0) << application.err();
  const auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(countOccurrences(outcome.err, "Global shortcut received; toggle queued"), 1) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
}

// What can stand where the record belongs when the launcher starts.
struct Plant {
  const char* what;
  std::function<void(const std::filesystem::path& record, const std::filesystem::path& scratch)> make;
  bool isReplaced;
};

TEST(ToolReachTest, ALauncherStartingOverARecordOfAnotherKindReplacesItOrSaysWhyNot) {
  const Plant plants[] = {
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {"a link to a file of the user's",
       [](const auto& at, const auto& scratch) {
         testsupport::writeFile(scratch / "notes.txt", "keep");
         std::filesystem::create_symlink(scratch / "notes.txt", at);
       },
       true},
      {"a directory with entries",
       [](const auto& at, const auto&) {
         std::filesystem::create_directory(at);
         testsupport::writeFile(at / "notes.txt", "keep");
       },
       false},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    LauncherSandbox sandbox;
    ASSERT_EQ(sandbox.failure(), "");
    sandbox.makeStore();
    const auto record = sandbox.storeRoot() / ".launcher.instance";
    plant.make(record, sandbox.work());
    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
    const auto launcherPid = std::to_string(sandbox.launcher().pid());

    if (plant.isReplaced) {
      struct stat status {};
      ASSERT_EQ(::lstat(record.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_THAT(sandbox.tool({"status"}).out, HasSubstr("launcher: pid " + launcherPid + "\n"));
      // Guarded again: a second launcher leaves.
      auto second = sandbox.spawnLauncher();
      EXPECT_THAT(second->finish().err, HasSubstr("Another launcher (pid " + launcherPid + ") runs for this user"));
      const auto stop = sandbox.tool({"stop", "--timeout", "20"});
      EXPECT_EQ(stop.exitStatus, 0) << stop.err;
      EXPECT_THAT(stop.err, HasSubstr("Stopped the launcher (pid " + launcherPid + ")"));
      EXPECT_EQ(sandbox.finishLauncher().exitStatus, 0);
    } else {
      // Left alone and said, by the launcher and by every command.
      EXPECT_THAT(sandbox.launcher().err(), HasSubstr("Cannot tell whether another launcher runs for this user: "
                                                      "Could not remove the directory that stands in place of the "
                                                      "launcher record"));
      EXPECT_EQ(testsupport::readFile(record / "notes.txt"), "keep");
      const auto press = sandbox.tool({"press"});
      EXPECT_EQ(press.exitStatus, 1);
      EXPECT_THAT(press.err, HasSubstr("is a directory, not a regular file, so whether a launcher runs cannot be told"));
      EXPECT_THAT(sandbox.tool({"status"}).out, HasSubstr("launcher: unknown (The launcher record "));
      const auto stop = sandbox.tool({"stop", "--timeout", "20"});
      EXPECT_EQ(stop.exitStatus, 1);
      EXPECT_THAT(stop.err, HasSubstr("Nothing was sent."));
      sandbox.launcher().sendSignal(SIGTERM);
      const auto outcome = sandbox.finishLauncher();
      EXPECT_EQ(outcome.exitStatus, 0);
      EXPECT_THAT(outcome.err, Not(HasSubstr("Shortcut release acknowledged")));
    }
    if (std::filesystem::exists(sandbox.work() / "notes.txt")) {
      EXPECT_EQ(testsupport::readFile(sandbox.work() / "notes.txt"), "keep");
    }
  }
}

}  // namespace
