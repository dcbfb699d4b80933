// A storm of change signals at the idle real launcher: bursts of 10,000
// posts with nothing queued. Each post may schedule a drain; the launcher
// must work them off, go back to sleep, keep its memory bounded (a storm must
// not leave tasks or buffers behind), and handle the next real message and
// the stop handshake as if nothing had happened.
//
// The kernel folds a run of identical events into one, so the first burst
// posts the signal alone; the others interleave every post with one of a
// name the launcher does not observe, so each signal is an event of its own
// and a burst of 20,000 events can outrun the kernel's queue of 16,384, whose
// overflow the launcher must survive as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "reliability/support/Reliability.hpp"

namespace {

using reliability::LauncherSandbox;
using ::testing::HasSubstr;

// The size of the read-only mappings of a process's own executable, in KiB:
// the code and constants an idle launcher hands back and maps again in one go
// when it wakes, so a wake's peak holds them whatever the storm does.
long programReadOnlyKiB(pid_t pid) {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  long total = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode;
    fields >> range >> permissions >> offset >> device >> inode;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (path != executable || permissions.find('w') != std::string::npos) continue;
    const auto dash = range.find('-');
    total += static_cast<long>((std::stoull(range.substr(dash + 1), nullptr, 16) -
                                std::stoull(range.substr(0, dash), nullptr, 16)) / 1024);
  }
  return total;
}

TEST(SignalStormTest, BurstsOfPostsLeaveTheIdleLauncherResponsiveWithBoundedMemory) {
  const std::size_t posts = reliability::scaled(10'000, 100'000);
  constexpr int kBursts = 3;
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  // Under AddressSanitizer freed memory waits in a quarantine of up to
  // 256 MiB, which would make the launcher's size a measure of its churn;
  // without it the size is what the launcher holds. Leaks are still caught
  // at its exit.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  sandbox.setEnvironment("ASAN_OPTIONS", std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                             ":quarantine_size_mb=0");
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  const pid_t launcher = sandbox.launcher().pid();
  ASSERT_TRUE(reliability::waitUntilIdle(launcher));
  const auto before = reliability::memoryOf(launcher);
  const auto ticksBefore = reliability::cpuTicksOf(launcher);
  ASSERT_TRUE(before.has_value() && ticksBefore.has_value());
  // The peak counts from here: starting maps more of the program than the
  // idle launcher keeps (it hands its code's pages back before each sleep),
  // and what is bounded is the storm's own peak.
  {
    std::ofstream resetPeak("/proc/" + std::to_string(launcher) + "/clear_refs");
    resetPeak << "5";
    ASSERT_TRUE(resetPeak.flush()) << "cannot reset the launcher's peak resident size";
  }

  // Posting needs no loop; the center only asks its actor for observers.
  auto actor = makeUlvoZuvavEpollMainActor();
  auto center = makeUlvoZuvavInotifyCenter(sandbox.notificationDirectory(), *actor);
  std::vector<reliability::Memory> afterBursts;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (std::size_t i = 0; i < posts; ++i) {
      UlvoZuvavDarwinSignal::post(*center);
      if (burst > 0) center->postNotification("com.tarnwheel.ulvo.zuvav.reliability.noise");
    }
    ASSERT_TRUE(reliability::waitUntilIdle(launcher)) << "the launcher did not settle after burst " << burst;
    auto memory = reliability::memoryOf(launcher);
    ASSERT_TRUE(memory.has_value());
    afterBursts.push_back(*memory);
  }
  const auto ticksAfter = reliability::cpuTicksOf(launcher);

  // Bounded: the peak of the whole storm stays within a few MiB of the idle
  // launcher and its code, and later bursts leave nothing behind that the
  // first did not.
  EXPECT_LE(afterBursts.back().peakKiB, before->residentKiB + programReadOnlyKiB(launcher) + 8 * 1024);
  EXPECT_LE(afterBursts.back().residentKiB, afterBursts[1].residentKiB + 512);

  // The next real message is handled, and the stop handshake goes through.
  auto set = sandbox.tool({"set-shortcut", "option-command-space"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));

  reliability::reportFigures(
      "signal-storm",
      {{"posts", std::to_string(posts * kBursts)},
       {"noise-posts", std::to_string(posts * (kBursts - 1))},
       {"bursts", std::to_string(kBursts)},
       {"rss-idle-kib", std::to_string(before->residentKiB)},
       {"rss-after-first-kib", std::to_string(afterBursts.front().residentKiB)},
       {"rss-after-second-kib", std::to_string(afterBursts[1].residentKiB)},
       {"rss-after-last-kib", std::to_string(afterBursts.back().residentKiB)},
       {"rss-peak-kib", std::to_string(afterBursts.back().peakKiB)},
       {"cpu-ticks", std::to_string(*ticksAfter - *ticksBefore)}});
}

}  // namespace
