#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/support/HolderProcess.hpp"
#include "control/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using Instance = UlvoZuvavLauncherInstance;
using testsupport::TemporaryDirectory;

const fs::path kNotifications = "/run/user/1000/ulvo-zuvav-notify";

// A real second process holding the lock, as a running launcher would, with
// its record written.
testsupport::HolderProcess holdLock(const fs::path& root) {
  return testsupport::HolderProcess([&](const std::function<void(bool)>& ready) {
    auto instance = Instance::acquire(root, kNotifications);
    if (instance) instance->update("X11", "Super+Shift+Space");
    ready(instance.has_value());
  });
}

// Runs `body` in a forked child and returns what it answered; nothing when it
// did not answer before the safety net ran out (it blocked). The child is
// killed by its pid and reaped either way, so whatever it took is let go.
std::optional<std::string> inChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    const std::string answer = body();
    (void)::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  bool isComplete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{channel[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got <= 0) {
      isComplete = got == 0;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!isComplete) return std::nullopt;
  return answer;
}

std::string describeAcquire(const fs::path& root) {
  auto instance = Instance::acquire(root, kNotifications);
  if (instance) return "acquired";
  if (instance.error().heldByAnother) return "held by another";
  return "failed: " + instance.error().platformError.description();
}

TEST(LauncherInstanceTest, NoRecordOrAnUnlockedOneMeansNoLauncherRuns) {
  TemporaryDirectory root;
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  EXPECT_EQ(Instance::inspect(root.path()).problem, "");
  // What a crashed launcher leaves: the record without its lock.
  testsupport::writeFile(Instance::recordURL(root.path()), "pid 4242\nback-end X11\n");
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  EXPECT_EQ(Instance::inspect(root.path()).problem, "");
}

TEST(LauncherInstanceTest, ASecondLauncherIsRefusedWithTheFirstOnesRecordUntilTheFirstDies) {
  TemporaryDirectory root;
  auto first = holdLock(root.path());
  ASSERT_TRUE(first.acquired());

  const Instance::Record expected{static_cast<long>(first.pid()), "X11", "Super+Shift+Space", "", kNotifications};
  EXPECT_EQ(Instance::running(root.path()), expected);
  // Probing never takes the lock, so it cannot turn a starting launcher away.
  EXPECT_EQ(Instance::running(root.path()), expected);

  auto second = Instance::acquire(root.path(), kNotifications);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().heldByAnother);
  EXPECT_EQ(second.error().heldByAnother->record, expected);

  // However the holder ends, the kernel drops the lock.
  first.kill();
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
  auto third = Instance::acquire(root.path(), kNotifications);
  ASSERT_TRUE(third);
  EXPECT_EQ(Instance::running(root.path())->pid, static_cast<long>(::getpid()));
}

TEST(LauncherInstanceTest, ReleasingTheInstanceFreesTheLockInTheSameProcess) {
  TemporaryDirectory root;
  {
    auto held = Instance::acquire(root.path(), std::nullopt);
    ASSERT_TRUE(held);
    held->update("sway", "");
    const auto record = Instance::running(root.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->backEnd, "sway");
    EXPECT_EQ(record->trigger, "");
    EXPECT_EQ(record->notificationDirectory, std::nullopt);
    EXPECT_FALSE(Instance::acquire(root.path(), std::nullopt));
  }
  EXPECT_EQ(Instance::running(root.path()), std::nullopt);
}

TEST(LauncherInstanceTest, TheRecordReadsWhatItCanAndSkipsTheRest) {
  struct Case {
    const char* text;
    Instance::Record expected;
  };
  const Case cases[] = {
      {"", {}},
      {"pid 12\n", {12, "", "", "", std::nullopt}},
      {"pid 12\nback-end GlobalShortcuts portal\ntrigger Meta+Shift+Space\n",
       {12, "GlobalShortcuts portal", "Meta+Shift+Space", "", std::nullopt}},
      // A write in progress: the unterminated line is not taken.
      {"pid 12\nback-end X1", {12, "", "", "", std::nullopt}},
      {"pid -3\npid x\npid 12z\n", {}},
      {"colour blue\n\nback-end none\n", {std::nullopt, "none", "", "", std::nullopt}},
      {"pid 9\nback-end X11\nproblem Super+Shift+Space is held by another program\n",
       {9, "X11", "", "Super+Shift+Space is held by another program", std::nullopt}},
      {"notification-directory /run/user/7/ulvo-zuvav-notify\n",
       {std::nullopt, "", "", "", fs::path("/run/user/7/ulvo-zuvav-notify")}},
      // The launcher has none: nothing can wake it.
      {"notification-directory (none)\n", {std::nullopt, "", "", "", fs::path()}},
      // Only an absolute path names a place.
      {"notification-directory run/ulvo-zuvav-notify\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Instance::decodeRecord(c.text), c.expected);
  }
  // Values are kept to one line, so a trigger cannot forge another key, and a
  // directory that cannot be written whole is not named at all.
  const Instance::Record forged{7, "X11", "Space\npid 1", "", fs::path("/tmp/a\nnotification-directory /tmp/b")};
  EXPECT_EQ(Instance::decodeRecord(Instance::encodeRecord(forged)),
            (Instance::Record{7, "X11", "Space pid 1", "", fs::path()}));
  const Instance::Record none{7, "X11", "", "", fs::path()};
  EXPECT_EQ(Instance::decodeRecord(Instance::encodeRecord(none)), none);
}

// What can stand where the record belongs, made by the user's own mistake or
// by a program of theirs that means harm.
struct Plant {
  const char* what;
  std::function<bool(const fs::path& record, const fs::path& scratch)> make;
  const char* kindInWords;
  bool isReplaced;
};

bool makeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

const std::vector<Plant>& plants() {
  static const std::vector<Plant> all = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; },
       "a named pipe (FIFO)", true},
      {"a socket", [](const fs::path& at, const fs::path&) { return makeSocket(at); }, "a socket", true},
      {"a link to a file of the user's",
       [](const fs::path& at, const fs::path& scratch) {
         testsupport::writeFile(scratch / "settings.json", "{\"mine\":true}");
         fs::create_symlink(scratch / "settings.json", at);
         return true;
       },
       "a symbolic link", true},
      {"a dangling link",
       [](const fs::path& at, const fs::path& scratch) {
         fs::create_symlink(scratch / "made-through-the-link", at);
         return true;
       },
       "a symbolic link", true},
      {"a link to a directory",
       [](const fs::path& at, const fs::path& scratch) {
         fs::create_directory(scratch / "folder");
         testsupport::writeFile(scratch / "folder" / "notes.txt", "keep");
         fs::create_directory_symlink(scratch / "folder", at);
         return true;
       },
       "a symbolic link", true},
      {"an empty directory", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); },
       "a directory", true},
      {"a directory with entries",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         testsupport::writeFile(at / "notes.txt", "keep");
         return true;
       },
       "a directory", false},
      // Only where the test may make device nodes (root with CAP_MKNOD).
      {"a device node",
       [](const fs::path& at, const fs::path&) { return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "a device node", true},
  };
  return all;
}

TEST(LauncherInstanceTest, WhatStandsInTheRecordsPlaceIsReportedNeverWaitedOnAndReplacedWhenNothingIsLost) {
  for (const auto& plant : plants()) {
    SCOPED_TRACE(plant.what);
    TemporaryDirectory root;
    TemporaryDirectory scratch;
    const auto record = Instance::recordURL(root.path());
    if (!plant.make(record, scratch.path())) {
      if (std::string(plant.what) == "a device node") continue;
      FAIL() << "cannot plant: " << std::strerror(errno);
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(record.c_str(), &planted), 0);

    // Readers, as press, status and stop use them: an answer at once, naming
    // the place and what stands there.
    const auto inspected = inChild([&] {
      const auto inspection = Instance::inspect(root.path());
      return std::string(inspection.running ? "running" : "not running") + "|" + inspection.problem;
    });
    ASSERT_TRUE(inspected) << "inspecting blocked";
    EXPECT_EQ(inspected->substr(0, inspected->find('|')), "not running");
    EXPECT_NE(inspected->find(record.string()), std::string::npos) << *inspected;
    EXPECT_NE(inspected->find(plant.kindInWords), std::string::npos) << *inspected;
    EXPECT_NE(inspected->find("cannot be told"), std::string::npos) << *inspected;

    // A launcher starting now.
    const auto acquired = inChild([&] { return describeAcquire(root.path()); });
    ASSERT_TRUE(acquired) << "acquiring blocked";
    struct stat after {};
    ASSERT_EQ(::lstat(record.c_str(), &after), 0);
    if (plant.isReplaced) {
      EXPECT_EQ(*acquired, "acquired");
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_NE(testsupport::readFile(record).find("pid "), std::string::npos);
      // Nothing left under a temporary name.
      EXPECT_EQ(testsupport::entryNames(root.path()), std::vector<std::string>{".launcher.instance"});
    } else {
      EXPECT_NE(acquired->find("failed: "), std::string::npos) << *acquired;
      EXPECT_NE(acquired->find(record.string()), std::string::npos) << *acquired;
      EXPECT_TRUE(S_ISDIR(after.st_mode));
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(testsupport::readFile(record / "notes.txt"), "keep");
    }
    // What a link pointed to is never touched, let alone made.
    EXPECT_FALSE(fs::exists(scratch.path() / "made-through-the-link"));
    if (fs::exists(scratch.path() / "settings.json")) {
      EXPECT_EQ(testsupport::readFile(scratch.path() / "settings.json"), "{\"mine\":true}");
    }
    if (fs::exists(scratch.path() / "folder")) {
      EXPECT_EQ(testsupport::readFile(scratch.path() / "folder" / "notes.txt"), "keep");
    }
  }
}

// Launchers released at the same moment over a planted entry: whatever the
// interleaving of their replacements, exactly one ends up holding the record,
// and the record names it.
TEST(LauncherInstanceTest, LaunchersStartingTogetherOverAPlantedEntryLeaveExactlyOneHolder) {
  constexpr int kLaunchers = 4;
  for (const auto* what : {"a FIFO", "a dangling link", "an empty directory"}) {
    SCOPED_TRACE(what);
    const auto& plant = *std::ranges::find_if(plants(), [&](const Plant& p) { return std::string(p.what) == what; });
    for (int round = 0; round < 40; ++round) {
      TemporaryDirectory root;
      TemporaryDirectory scratch;
      ASSERT_TRUE(plant.make(Instance::recordURL(root.path()), scratch.path()));
      int start[2];
      int answers[2];
      ASSERT_EQ(::pipe(start), 0);
      ASSERT_EQ(::pipe(answers), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kLaunchers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(start[1]);
          ::close(answers[0]);
          char go = 0;
          (void)::read(start[0], &go, 1);  // returns when the parent closes its end
          auto instance = Instance::acquire(root.path(), kNotifications);
          const char answer = instance ? 'y' : (instance.error().heldByAnother ? 'n' : 'f');
          (void)::write(answers[1], &answer, 1);
          ::pause();  // keeps what it took until killed
          ::_exit(0);
        }
        children.push_back(pid);
      }
      ::close(start[0]);
      ::close(answers[1]);
      ::close(start[1]);  // all go at once
      std::string got;
      char answer = 0;
      while (got.size() < static_cast<std::size_t>(kLaunchers) && ::read(answers[0], &answer, 1) == 1) got += answer;
      ::close(answers[0]);
      EXPECT_EQ(std::ranges::count(got, 'y'), 1) << got;
      EXPECT_EQ(std::ranges::count(got, 'f'), 0) << got;
      const auto holder = Instance::running(root.path());
      ASSERT_TRUE(holder.has_value());
      EXPECT_TRUE(holder->pid && std::ranges::find(children, static_cast<pid_t>(*holder->pid)) != children.end());
      for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      EXPECT_EQ(testsupport::entryNames(root.path()), std::vector<std::string>{".launcher.instance"});
    }
  }
}

}  // namespace
