/*
 * Checks that a signal watch on a notification directory makes its descriptor readable whenever
 * another process posts, whatever the name. dispatch() returns true only when a pending post
 * carried the watch's own name, and each call consumes everything pending. Posts come from a
 * forked child with its own epoll main actor and inotify center, and that child has exited before
 * checks run. Creation is refused for a world-writable directory, a link, a missing path or a name
 * that is not one entry. A move hands the single descriptor to the new object.
 */
#include "UlvoZuvavControl/UlvoZuvavSignalWatch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using testsupport::TemporaryDirectory;

bool isReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Zero timeout, so the check never blocks; it needs exactly one ready entry with POLLIN set.
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Another process posts through its own notification center on the
// directory, the way the launcher or the tool does, and has exited when this
// returns: its posts are in the kernel's queue by then.
void postFromAnotherProcess(const std::filesystem::path& directory, const std::vector<std::string>& names) {
  const pid_t child = ::fork();
  // _exit skips atexit handlers and static destructors, so the child does not run the parent's
  // test teardown.
  if (child == 0) {
    auto mainActor = makeUlvoZuvavEpollMainActor();
    auto center = makeUlvoZuvavInotifyCenter(directory, *mainActor);
    for (const auto& name : names) center->postNotification(name);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally with status 0, or its posts may be incomplete.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class SignalWatchTest : public ::testing::Test {
 protected:
  // Private 0700 mode, so make() accepts it, unlike the 0777 directory in the refusal test.
  void SetUp() override { ASSERT_EQ(::mkdir(directory().c_str(), 0700), 0); }
  std::filesystem::path directory() const { return root_.path() / "notify"; }
  TemporaryDirectory root_;
};

TEST_F(SignalWatchTest, ReportsPostsOfItsNameFromAnotherProcessWithoutBlocking) {
  auto watch = UlvoZuvavSignalWatch::make(UlvoZuvavControlConstants::signalName, directory());
  ASSERT_TRUE(watch.has_value()) << watch.error().description();
  // Nothing pending: not readable, and dispatch returns at once.
  EXPECT_FALSE(isReadable(watch->fileDescriptor()));
  EXPECT_FALSE(watch->dispatch());

  struct Case {
    std::string name;
    std::vector<std::string> posts;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"its name", {std::string(UlvoZuvavControlConstants::signalName)}, true},
      {"another name only", {"com.example.other"}, false},
      {"its name among others, twice",
       {"com.example.other", std::string(UlvoZuvavControlConstants::signalName),
        std::string(UlvoZuvavControlConstants::signalName)},
       true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    postFromAnotherProcess(directory(), testCase.posts);
    // Any post, even one with another name, makes the descriptor readable.
    EXPECT_TRUE(isReadable(watch->fileDescriptor()));
    EXPECT_EQ(watch->dispatch(), testCase.expected);
    // Everything pending was read.
    EXPECT_FALSE(isReadable(watch->fileDescriptor()));
    // A second dispatch with nothing pending must return false at once.
    EXPECT_FALSE(watch->dispatch());
  }
}

TEST_F(SignalWatchTest, RefusesADirectoryOthersCouldWriteOrALinkToOne) {
  const auto open = root_.path() / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod after mkdir sets 0777 exactly, which the umask could have cut from mkdir's mode.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const auto link = root_.path() / "link";
  std::filesystem::create_directory_symlink(directory(), link);
  for (const auto& candidate : {open, link, root_.path() / "missing"}) {
    SCOPED_TRACE(candidate.filename().string());
    EXPECT_FALSE(UlvoZuvavSignalWatch::make(UlvoZuvavControlConstants::signalName, candidate).has_value());
  }
  // Names that are empty, dot, dot-dot or contain a slash are refused even in a valid directory.
  for (const std::string name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UlvoZuvavSignalWatch::make(name, directory()).has_value());
  }
}

TEST_F(SignalWatchTest, MovingHandsOverTheOneDescriptor) {
  auto made = UlvoZuvavSignalWatch::make(UlvoZuvavControlConstants::signalName, directory());
  ASSERT_TRUE(made.has_value());
  const int fd = made->fileDescriptor();
  UlvoZuvavSignalWatch watch = std::move(*made);
  EXPECT_EQ(watch.fileDescriptor(), fd);
  // The moved-from watch reports -1, and its dispatch returns false instead of reading.
  EXPECT_EQ(made->fileDescriptor(), -1);
  EXPECT_FALSE(made->dispatch());
  postFromAnotherProcess(directory(), {std::string(UlvoZuvavControlConstants::signalName)});
  EXPECT_TRUE(watch.dispatch());
}

}  // namespace
