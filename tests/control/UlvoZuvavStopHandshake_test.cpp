/*
 * Tests the stop handshake against a real store, an inotify notification center and a signal watch
 * on private temporary directories. A FaultyFileManager injects write and remove failures. The
 * fixture holds the launcher instance, so requests find a live launcher; resetting launcher_ makes
 * them meet an absent or untrustworthy record. A successful send queues the message and then
 * posts, which watch_->dispatch() observes. take() hands back a drained batch minus the first
 * acknowledgement of our request, and withdrawal removes our prepareStop messages judged by
 * content.
 */
#include "UlvoZuvavControl/UlvoZuvavStopHandshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Message = UlvoZuvavControlMessage;
using testsupport::FaultyFileManager;
using testsupport::TemporaryDirectory;
using testsupport::uuid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kAppToLauncher = UlvoZuvavControlDirection::appToLauncher;

// kOurs is the handshake's own identifier; kOther is a valid identifier that must never be
// mistaken for it.
const auto kOurs = uuid("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
const auto kOther = uuid("0AF3C5E1-7B2D-4E8F-9A61-2C4D5E6F7A8B");

// A real store and a private notification center on temporary directories;
// the handshake's posts are seen through a watch on the same directory. The
// test stands in for the running launcher: it holds the launcher record.
class StopHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(container().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(notifications().c_str(), 0700), 0);
    auto made = UlvoZuvavControlStore::fromRootURL(container(), fileManager_);
    ASSERT_TRUE(made.has_value());
    store_ = *made;
    mainActor_ = makeUlvoZuvavEpollMainActor();
    center_ = makeUlvoZuvavInotifyCenter(notifications(), *mainActor_);
    auto watch = UlvoZuvavSignalWatch::make(UlvoZuvavControlConstants::signalName, notifications());
    ASSERT_TRUE(watch.has_value());
    watch_ = std::move(*watch);
    // Holding this instance keeps the launcher record under the store root, which sendPrepareStop
    // checks before queueing.
    auto launcher = UlvoZuvavLauncherInstance::acquire(store_->rootURL(), notifications());
    ASSERT_TRUE(launcher.has_value());
    launcher_.emplace(std::move(*launcher));
  }

  std::filesystem::path container() const { return root_.path() / "container"; }
  std::filesystem::path notifications() const { return root_.path() / "notify"; }

  UlvoZuvavStopHandshake handshake(UlvoZuvavFileManager& fileManager) {
    // The fixture keeps ownership of the center; each handshake gets a raw pointer and must not
    // outlive the fixture.
    return UlvoZuvavStopHandshake(*store_, fileManager, kOurs, center_.get());
  }

  // The queue as the launcher would find it, read without taking it.
  std::vector<Message> queued() {
    std::vector<Message> messages;
    // queuedFileURLs skips temporary files, and undecodable files are dropped below, so this lists
    // only real messages and removes none.
    auto files = UlvoZuvavControlStore::queuedFileURLs(store_->queueURL(kAppToLauncher), fileManager_);
    if (!files) return messages;
    for (const auto& file : *files) {
      if (auto message = Message::decode(testsupport::readFile(file))) messages.push_back(*message);
    }
    return messages;
  }

  TemporaryDirectory root_;
  FaultyFileManager fileManager_;
  std::optional<UlvoZuvavControlStore> store_;
  std::unique_ptr<UlvoZuvavMainActor> mainActor_;
  std::unique_ptr<UlvoZuvavNotificationCenter> center_;
  std::optional<UlvoZuvavSignalWatch> watch_;
  std::optional<UlvoZuvavLauncherInstance> launcher_;
};

TEST_F(StopHandshakeTest, EachRequestIsQueuedThenPostedAndTerminateNamesTheAcknowledgedRequest) {
  auto stop = handshake(fileManager_);
  ASSERT_TRUE(stop.sendPrepareStop().has_value());
  EXPECT_THAT(queued(), ElementsAre(Message(Kind::prepareStop, kOurs)));
  // The post carried the watched signal name.
  EXPECT_TRUE(watch_->dispatch());

  // What the main application drained meanwhile: everything but the first
  // acknowledgement of our request goes back to it, in order.
  const std::vector<Message> batch = {
      Message(Kind::toggle, kOther),
      Message(Kind::didUnregisterHotKey, kOther),
      Message(Kind::didUnregisterHotKey, kOurs),
      Message(Kind::didUnregisterHotKey, kOurs),
  };
  EXPECT_FALSE(stop.isAcknowledged());
  // Index 2, the first didUnregisterHotKey of ours, is kept back; the duplicate at index 3 and the
  // other senders' messages return in order.
  EXPECT_THAT(stop.take(batch), ElementsAre(batch[0], batch[1], batch[3]));
  EXPECT_TRUE(stop.isAcknowledged());

  (void)UlvoZuvavControlStore(*store_).drain(kAppToLauncher, fileManager_);
  ASSERT_TRUE(stop.sendTerminate().has_value());
  EXPECT_THAT(queued(), ElementsAre(Message(Kind::terminate, kOurs)));
  EXPECT_TRUE(watch_->dispatch());
}

TEST_F(StopHandshakeTest, WithNoLauncherOrAnUntrustworthyRecordTheRequestIsRefusedAtOnceAndNothingIsQueued) {
  const auto record = UlvoZuvavLauncherInstance::recordURL(store_->rootURL());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::errc expected;
  };
  // Each case expects a distinct error code, and the error path must be the record file.
  const std::vector<Case> cases = {
      {"the launcher exited", [] {}, std::errc::no_such_process},
      // A FIFO would block an open that waits for its other end.
      {"a FIFO in place of the record",
       [&] {
         std::filesystem::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       std::errc::invalid_argument},
      {"a directory in place of the record",
       [&] {
         std::filesystem::remove(record);
         std::filesystem::create_directory(record);
       },
       std::errc::invalid_argument},
  };
  // Releasing the instance leaves no live launcher, so the first case needs no preparation.
  launcher_.reset();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testCase.prepare();
    auto stop = handshake(fileManager_);
    auto sent = stop.sendPrepareStop();
    ASSERT_FALSE(sent.has_value());
    ASSERT_NE(sent.error().platformError(), nullptr);
    EXPECT_EQ(sent.error().platformError()->code, testCase.expected);
    EXPECT_EQ(sent.error().platformError()->path, record.string());
    EXPECT_THAT(queued(), IsEmpty());
    // A refused request queues nothing and posts nothing.
    EXPECT_FALSE(watch_->dispatch());
  }
}

TEST_F(StopHandshakeTest, AFailedEnqueueIsReportedAndNotPosted) {
  auto stop = handshake(fileManager_);
  // Every write fails with no space left, so the enqueue step fails.
  fileManager_.failWrite = [](const auto&) { return FaultyFileManager::error(std::errc::no_space_on_device); };
  auto sent = stop.sendPrepareStop();
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().platformError(), nullptr);
  EXPECT_EQ(sent.error().platformError()->code, std::errc::no_space_on_device);
  // No post without a queued message.
  EXPECT_FALSE(watch_->dispatch());
}

TEST_F(StopHandshakeTest, WithdrawalRemovesOnlyOurPrepareStop) {
  const auto queue = store_->queueURL(kAppToLauncher);
  // Neighbours that resemble ours in every way but one.
  ASSERT_TRUE(store_->enqueue(Message(Kind::configure, kOurs), kAppToLauncher, fileManager_));
  ASSERT_TRUE(store_->enqueue(Message(Kind::prepareStop, kOther), kAppToLauncher, fileManager_));
  ASSERT_TRUE(store_->enqueue(Message(Kind::terminate, kOurs), kAppToLauncher, fileManager_));
  testsupport::writeFile(queue / "00000000000000000001-broken.json", "{");
  // Our message under a name that does not carry our identifier still counts:
  // the content decides.
  testsupport::writeFile(queue / "00000000000000000002-renamed.json", Message(Kind::prepareStop, kOurs).encode());
  auto stop = handshake(fileManager_);
  // Now two prepareStop messages of ours sit in the queue: the renamed file and this one.
  ASSERT_TRUE(stop.sendPrepareStop().has_value());
  const auto before = testsupport::entryNames(queue);

  auto withdrawn = stop.withdrawPrepareStop();
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().localizedDescription();
  // True while a prepareStop of ours was there to remove.
  EXPECT_TRUE(*withdrawn);
  withdrawn = stop.withdrawPrepareStop();
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_TRUE(*withdrawn);
  // Both copies gone, nothing else.
  EXPECT_EQ(testsupport::entryNames(queue).size(), before.size() - 2);
  EXPECT_THAT(queued(), ElementsAre(Message(Kind::configure, kOurs), Message(Kind::prepareStop, kOther),
                                    Message(Kind::terminate, kOurs)));
  withdrawn = stop.withdrawPrepareStop();
  ASSERT_TRUE(withdrawn.has_value());
  // With none left, withdrawal succeeds but reports that nothing was removed.
  EXPECT_FALSE(*withdrawn);
}

TEST_F(StopHandshakeTest, WithdrawalAfterTheLauncherTookTheRequestOrWhileItTakesIt) {
  struct Case {
    std::string name;
    std::function<std::optional<UlvoZuvavPlatformError>(const std::filesystem::path&)> failRemove;
    bool expectedError;
  };
  const std::vector<Case> cases = {
      {"taken before we looked", nullptr, false},
      // The launcher's drain removed the file between our read and our removal.
      {"taken while we looked",
       [](const auto&) { return FaultyFileManager::error(std::errc::no_such_file_or_directory, "remove"); }, false},
      {"removal refused", [](const auto&) { return FaultyFileManager::error(std::errc::permission_denied, "remove"); },
       true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto stop = handshake(fileManager_);
    ASSERT_TRUE(stop.sendPrepareStop().has_value());
    // Only the first case drains beforehand; the others leave the request for the injected removal
    // failure to meet.
    if (!testCase.failRemove) (void)UlvoZuvavControlStore(*store_).drain(kAppToLauncher, fileManager_);
    fileManager_.failRemove = testCase.failRemove;
    auto withdrawn = stop.withdrawPrepareStop();
    // The fault applies only to the withdrawal, so the cleanup drain below can empty the queue for
    // the next case.
    fileManager_.failRemove = nullptr;
    if (testCase.expectedError) {
      ASSERT_FALSE(withdrawn.has_value());
      EXPECT_EQ(withdrawn.error().platformError()->code, std::errc::permission_denied);
    } else {
      ASSERT_TRUE(withdrawn.has_value());
      EXPECT_FALSE(*withdrawn);
    }
    (void)UlvoZuvavControlStore(*store_).drain(kAppToLauncher, fileManager_);
  }
}

TEST_F(StopHandshakeTest, WithdrawalNeverReachesThroughALinkedQueue) {
  auto stop = handshake(fileManager_);
  ASSERT_TRUE(stop.sendPrepareStop().has_value());
  const auto queue = store_->queueURL(kAppToLauncher);
  const auto moved = root_.path() / "elsewhere";
  // The queue is replaced by a link to the moved directory that still holds our request.
  std::filesystem::rename(queue, moved);
  std::filesystem::create_directory_symlink(moved, queue);
  auto withdrawn = stop.withdrawPrepareStop();
  EXPECT_FALSE(withdrawn.has_value());
  // The withdrawal fails and the request in the real directory stays, so nothing is removed
  // through the link.
  EXPECT_EQ(testsupport::entryNames(moved).size(), 1u);
}

}  // namespace
