/*
 * Checks the reader lock. Acquiring it makes a 0600 regular lock file holding our pid and a
 * newline, and destroying the lock frees it again. A forked holder from HolderProcess shows that
 * another process is refused with the holder's pid, and that the lock frees once the holder is
 * killed. A symbolic link at the lock path must be refused without writing through it.
 */
#include "UlvoZuvavControl/UlvoZuvavReaderLock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "control/support/HolderProcess.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Lock = UlvoZuvavReaderLock;
using testsupport::TemporaryDirectory;

// A real second process holding the lock, as a running main application
// would.
testsupport::HolderProcess holdLock(const std::filesystem::path& root) {
  // Runs in the holder process; ready passes whether Lock::acquire succeeded, which acquired()
  // reports in the test.
  return testsupport::HolderProcess([&](const std::function<void(bool)>& ready) {
    auto lock = Lock::acquire(root);
    ready(lock.has_value());
  });
}

TEST(ReaderLockTest, TakenPrivatelyWithOurPidAndFreeAgainOnceReleased) {
  TemporaryDirectory root;
  {
    auto lock = Lock::acquire(root.path());
    ASSERT_TRUE(lock.has_value()) << Lock::describe(lock.error());
    struct stat status {};
    ASSERT_EQ(::lstat(Lock::lockFileURL(root.path()).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The lock file holds the decimal pid followed by a newline.
    EXPECT_EQ(testsupport::readFile(Lock::lockFileURL(root.path())), std::to_string(::getpid()) + "\n");
    // Moving keeps the one lock.
    Lock moved = std::move(*lock);
  }
  // Both the moved-from and moved-to locks are gone here, and the lock can be taken again, so
  // destruction released it.
  EXPECT_TRUE(Lock::acquire(root.path()).has_value());
}

TEST(ReaderLockTest, AnotherProcessIsRefusedWithTheHoldersPidUntilTheHolderDies) {
  TemporaryDirectory root;
  auto holder = holdLock(root.path());
  ASSERT_TRUE(holder.acquired());

  auto refused = Lock::acquire(root.path());
  ASSERT_FALSE(refused.has_value());
  // The refusal must name a holder, not fail for another reason.
  ASSERT_TRUE(refused.error().heldByAnother.has_value());
  EXPECT_EQ(refused.error().heldByAnother->pid, holder.pid());
  // describe() must embed the holder's pid as "(pid N)".
  EXPECT_NE(Lock::describe(refused.error()).find("(pid " + std::to_string(holder.pid()) + ")"), std::string::npos);
  const auto seen = Lock::holder(root.path());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->pid, holder.pid());

  // However it ends, the kernel drops the lock with the holder.
  holder.kill();
  EXPECT_FALSE(Lock::holder(root.path()).has_value());
  EXPECT_TRUE(Lock::acquire(root.path()).has_value());
}

TEST(ReaderLockTest, NeverFollowsALinkPlantedInPlaceOfTheLockFile) {
  TemporaryDirectory root;
  const auto target = root.path() / "target";
  testsupport::writeFile(target, "untouched");
  std::filesystem::create_symlink(target, Lock::lockFileURL(root.path()));
  auto lock = Lock::acquire(root.path());
  ASSERT_FALSE(lock.has_value());
  // Refused without naming a holder: the link itself is the failure, and its target keeps its
  // text.
  EXPECT_FALSE(lock.error().heldByAnother.has_value());
  EXPECT_EQ(testsupport::readFile(target), "untouched");
}

}  // namespace
