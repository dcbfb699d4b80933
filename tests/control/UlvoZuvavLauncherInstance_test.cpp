#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "control/support/HolderProcess.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Instance = UlvoZuvavLauncherInstance;
using testsupport::TemporaryDirectory;

// A real second process holding the lock, as a running launcher would, with
// its record written.
testsupport::HolderProcess holdLock(const std::filesystem::path& root) {
  return testsupport::HolderProcess([&](const std::function<void(bool)>& ready) {
    auto instance = Instance::acquire(root);
    if (instance) instance->update("X11", "Super+Shift+Space");
    ready(instance.has_value());
  });
}

TEST(LauncherInstanceTest, NoRecordOrAnUnlockedOneMeansNoLauncherRuns) {
  TemporaryDirectory root;
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  // What a crashed launcher leaves: the record without its lock.
  testsupport::writeFile(Instance::recordURL(root.path()), "pid 4242\nback-end X11\n");
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
}

TEST(LauncherInstanceTest, ASecondLauncherIsRefusedWithTheFirstOnesRecordUntilTheFirstDies) {
  TemporaryDirectory root;
  auto first = holdLock(root.path());
  ASSERT_TRUE(first.acquired());

  const Instance::Record expected{static_cast<long>(first.pid()), "X11", "Super+Shift+Space"};
  EXPECT_EQ(Instance::running(root.path()), expected);
  // Probing never takes the lock, so it cannot turn a starting launcher away.
  EXPECT_EQ(Instance::running(root.path()), expected);

  auto second = Instance::acquire(root.path());
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().heldByAnother);
  EXPECT_EQ(second.error().heldByAnother->record, expected);

  // However the holder ends, the kernel drops the lock.
  first.kill();
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  auto third = Instance::acquire(root.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(Instance::running(root.path())->pid, static_cast<long>(::getpid()));
}

TEST(LauncherInstanceTest, ReleasingTheInstanceFreesTheLockInTheSameProcess) {
  TemporaryDirectory root;
  {
    auto held = Instance::acquire(root.path());
    ASSERT_TRUE(held);
    held->update("sway", "");
    const auto record = Instance::running(root.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->backEnd, "sway");
    EXPECT_EQ(record->trigger, "");
    EXPECT_FALSE(Instance::acquire(root.path()));
  }
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
}

TEST(LauncherInstanceTest, ALinkInPlaceOfTheRecordIsNeverFollowed) {
  TemporaryDirectory root;
  const auto target = root.path() / "settings.json";
  testsupport::writeFile(target, "{\"mine\":true}");
  std::filesystem::create_symlink(target, Instance::recordURL(root.path()));

  auto instance = Instance::acquire(root.path());
  ASSERT_FALSE(instance);
  EXPECT_FALSE(instance.error().heldByAnother);
  EXPECT_EQ(instance.error().platformError.code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  EXPECT_EQ(testsupport::readFile(target), "{\"mine\":true}");
}

TEST(LauncherInstanceTest, TheRecordReadsWhatItCanAndSkipsTheRest) {
  struct Case {
    const char* text;
    Instance::Record expected;
  };
  const Case cases[] = {
      {"", {}},
      {"pid 12\n", {12, "", ""}},
      {"pid 12\nback-end GlobalShortcuts portal\ntrigger Meta+Shift+Space\n",
       {12, "GlobalShortcuts portal", "Meta+Shift+Space"}},
      // A write in progress: the unterminated line is not taken.
      {"pid 12\nback-end X1", {12, "", ""}},
      {"pid -3\npid x\npid 12z\n", {}},
      {"colour blue\n\nback-end none\n", {std::nullopt, "none", ""}},
      {"pid 9\nback-end X11\nproblem Super+Shift+Space is held by another program\n",
       {9, "X11", "", "Super+Shift+Space is held by another program"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Instance::decodeRecord(c.text), c.expected);
  }
  // Values are kept to one line, so a trigger cannot forge another key.
  const Instance::Record forged{7, "X11", "Space\npid 1"};
  EXPECT_EQ(Instance::decodeRecord(Instance::encodeRecord(forged)), (Instance::Record{7, "X11", "Space pid 1"}));
}

}  // namespace
