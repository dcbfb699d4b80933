// A writer process killed with SIGKILL at random moments while it enqueues:
// whatever moment the kill lands on (listing, writing the temporary file,
// renaming it), the queue holds only whole messages, no listing counts a
// temporary file left behind, and the next drain returns every message that
// landed, once, in the order it was enqueued. The next writer goes on from
// the first message that did not land, as a restarted main application would.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <thread>

#include "reliability/support/Reliability.hpp"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

// <20 digits>-<UUID>.json, as enqueue names a file.
bool isQueueFileName(const std::string& name) {
  if (name.size() != 62 || name[20] != '-' || !name.ends_with(".json")) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return UlvoZuvavUUID::fromString(std::string_view(name).substr(21, 36)).has_value();
}

// Nothing but the writers' atomic writes makes entries in this queue, so a
// hidden entry is a temporary file a killed writer left behind.
bool isTemporaryFileName(const std::string& name) { return name.front() == '.'; }

UlvoZuvavControlMessage message(std::uint64_t run, std::uint64_t sequence) {
  static constexpr Kind kinds[] = {Kind::configure, Kind::prepareStop, Kind::terminate};
  return UlvoZuvavControlMessage(kinds[sequence % 3], reliability::sequencedIdentifier(run, sequence));
}

TEST(CrashConsistencyTest, AWriterKilledAtRandomMomentsLeavesWholeMessagesAndLosesNoneThatLanded) {
  const std::uint64_t total = reliability::scaled(2'000, 10'000);
  testsupport::TemporaryDirectory work;
  auto& files = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromRootURL(work.path() / "container", files);
  ASSERT_TRUE(store.has_value());
  const auto queue = store->queueURL(Direction::appToLauncher);
  const std::uint64_t run = reliability::freshRun();
  const auto seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Long enough for a writer to fill part of the queue, short enough that
  // most kills land in the middle of an enqueue.
  std::uniform_int_distribution<int> lifetimeMicroseconds(0, 800);

  std::uint64_t next = 0;  // the first message not yet drained
  std::size_t kills = 0;
  std::size_t writersDone = 0;
  std::size_t emptyFiles = 0;
  std::size_t temporaries = 0;
  while (next < total) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (std::uint64_t sequence = next; sequence < total; ++sequence) {
        auto written = store->enqueue(message(run, sequence), Direction::appToLauncher, files);
        if (!written) {
          const auto* control = written.error().controlError();
          ::_exit(control != nullptr && control->errorCase() == UlvoZuvavControlError::Case::queueFull ? 0 : 3);
        }
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(lifetimeMicroseconds(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed to enqueue";
      ++writersDone;
    }

    // What the kill left: whole queue files and hidden temporaries only.
    std::size_t queueFiles = 0;
    temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(queue)) {
      const std::string name = entry.path().filename();
      if (isTemporaryFileName(name)) {
        ++temporaries;
        continue;
      }
      SCOPED_TRACE(name);
      ASSERT_TRUE(isQueueFileName(name)) << "an entry no enqueue names";
      ASSERT_TRUE(entry.is_regular_file());
      ++queueFiles;
      const std::string bytes = testsupport::readFile(entry.path());
      if (bytes.empty()) {
        ++emptyFiles;
        continue;
      }
      auto decoded = UlvoZuvavControlMessage::decode(bytes);
      ASSERT_TRUE(decoded.has_value()) << "a torn queue file: " << bytes;
      EXPECT_EQ(decoded->identifier().uuidString(), name.substr(21, 36));
    }
    auto listed = UlvoZuvavControlStore::queuedFileURLs(queue, files);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), queueFiles) << "a listing counts a temporary file";

    // The next drain: every message that landed, once, in enqueue order.
    for (const auto& drained : store->drain(Direction::appToLauncher, files)) {
      ASSERT_EQ(reliability::runOf(drained.identifier()), run);
      ASSERT_EQ(reliability::sequenceOf(drained.identifier()), next) << "lost, repeated or out of order";
      ASSERT_EQ(drained, message(run, next));
      ++next;
    }
    auto left = UlvoZuvavControlStore::queuedFileURLs(queue, files);
    ASSERT_TRUE(left.has_value());
    ASSERT_TRUE(left->empty());
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(emptyFiles, 0U);
  EXPECT_GT(kills, 0U);
  reliability::reportFigures("crash-consistency", {{"enqueued", std::to_string(total)},
                                                   {"kills", std::to_string(kills)},
                                                   {"writers-finished", std::to_string(writersDone)},
                                                   {"empty-files", std::to_string(emptyFiles)},
                                                   {"temporaries-left", std::to_string(temporaries)}});
}

}  // namespace
