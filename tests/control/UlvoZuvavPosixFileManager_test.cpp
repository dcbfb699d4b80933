/*
 * Exercises the POSIX file manager and the control store built on it against hostile queue
 * contents, names that are not one entry, atomic writes, container resolution under HOME and the
 * embedded entitlements. HostileEntriesTest fills the app-to-launcher queue with links, a FIFO,
 * directories, an oversize file and a socket beside one good message. It then checks that reading,
 * probing and draining accept only that message and never act through a link on what lies outside
 * the queue. The standalone tests open a fresh temporary directory through opened(). ContainerTest
 * points HOME at a temporary directory for each case, so containerURL resolves under it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Direction = UlvoZuvavControlDirection;
using testsupport::entryNames;
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::uuid;
using testsupport::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test and fixture passes this same reference from defaultManager() to the store, so they
// all exercise one manager.
UlvoZuvavFileManager& files() { return UlvoZuvavFileManager::defaultManager(); }

// One well-formed configure message, used both as real queue content and as the target of a link.
// This lets a test tell a link to a valid message from the real file.
const std::string kValid =
    R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"configure","version":1})";

// Every kind of entry a queue directory may hold that is not a plain small
// file. None may hang a reader, be read past the boundary, or lead a removal
// outside the queue.
class HostileEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entries below are created directly inside the queue directory, so the store made here
    // must already have created it.
    auto made = UlvoZuvavControlStore::fromRootURL(container.path(), files());
    ASSERT_TRUE(made);
    store.emplace(*made);
    queue = store->queueURL(Direction::appToLauncher);
    outside = container.path() / "outside";
    std::filesystem::create_directory(outside);
    writeFile(outside / "valid.json", kValid);
    // A 1 GiB sparse file: following a link to it would read it all.
    const int big = ::open((outside / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    // 1 << 30 is 1073741824 bytes; ftruncate extends the file without writing data, so the size
    // check at the end of the drain test proves the target was left alone.
    ASSERT_EQ(::ftruncate(big, 1 << 30), 0);
    ::close(big);
    std::filesystem::create_directory(outside / "dir");

    // Names are numbered 10 to 20 so they sort in a fixed order. Only 19-good.json is a plain file
    // small enough to accept, and /dev/zero never reaches end of file.
    std::filesystem::create_symlink("/dev/zero", queue / "10-zero.json");
    std::filesystem::create_symlink(outside / "big", queue / "11-big.json");
    std::filesystem::create_symlink(outside / "valid.json", queue / "12-valid-link.json");
    std::filesystem::create_symlink(outside / "missing", queue / "13-dangling.json");
    std::filesystem::create_symlink(outside / "dir", queue / "14-dir-link.json");
    ASSERT_EQ(::mkfifo((queue / "15-fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directory(queue / "16-empty-dir.json");
    std::filesystem::create_directory(queue / "17-full-dir.json");
    writeFile(queue / "17-full-dir.json" / "inner.json", kValid);
    // 3000 bytes is over the 2048 limit the read test uses, so this regular file must still be
    // refused for its size.
    writeFile(queue / "18-big-file.json", std::string(3000, ' '));
    writeFile(queue / "19-good.json", kValid);
    bindSocket(queue / "20-socket.json");
  }

  void bindSocket(const std::filesystem::path& path) {
    socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size minus one bytes are copied, so sun_path
    // stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket node in the queue; the path is printed on failure to show which
    // node could not be made.
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  void TearDown() override {
    if (socketFd >= 0) ::close(socketFd);
  }

  TemporaryDirectory container;
  std::optional<UlvoZuvavControlStore> store;
  std::filesystem::path queue;
  std::filesystem::path outside;
  // Stays -1 unless bindSocket ran, so TearDown closes only a descriptor it got.
  int socketFd = -1;
};

TEST_F(HostileEntriesTest, ReadingRefusesEverythingButASmallRegularFile) {
  // This path relative to the container names the same directory as queue, so each entry is opened
  // by its bare name.
  auto directory = files().openDirectory(container.path(), "UlvoZuvavControl/app-to-launcher");
  ASSERT_TRUE(directory);
  for (const auto& entry : std::filesystem::directory_iterator(queue)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    auto data = (*directory)->readRegularFile(name, 2048);
    // Exactly one entry may yield data; links, the FIFO, the directories, the socket and the
    // 3000-byte file must all fail without blocking.
    EXPECT_EQ(data.has_value(), name == "19-good.json");
  }
}

TEST_F(HostileEntriesTest, HasQueuedMessageSeesOnlyTheRealFileAndChangesNothing) {
  const auto before = entryNames(queue);
  EXPECT_TRUE(store->hasQueuedMessage(Kind::configure, Direction::appToLauncher, files()));
  std::filesystem::remove(queue / "19-good.json");
  // After the real file is gone, only 12-valid-link.json still leads to a valid configure message.
  EXPECT_FALSE(store->hasQueuedMessage(Kind::configure, Direction::appToLauncher, files()))
      << "a link to a valid message must not count";
  // One fewer entry, the file removed by hand, proves the probes themselves deleted nothing.
  EXPECT_EQ(entryNames(queue).size(), before.size() - 1);
}

TEST_F(HostileEntriesTest, DrainReturnsOnlyTheRealMessageAndRemovesLinksNotTargets) {
  auto taken = store->drain(Direction::appToLauncher, files());
  // Only the decoded good message comes back, even though links also lead to valid content.
  EXPECT_THAT(taken, ElementsAre(*UlvoZuvavControlMessage::decode(kValid)));
  // Only the non-empty directory survives: removal never recurses.
  EXPECT_THAT(entryNames(queue), ElementsAre("17-full-dir.json"));
  EXPECT_EQ(readFile(queue / "17-full-dir.json" / "inner.json"), kValid);
  // Each outside target is checked after the drain: removing a link must leave what it pointed at
  // unchanged.
  EXPECT_EQ(readFile(outside / "valid.json"), kValid);
  EXPECT_EQ(std::filesystem::file_size(outside / "big"), 1u << 30);
  EXPECT_TRUE(std::filesystem::is_directory(outside / "dir"));
  EXPECT_TRUE(std::filesystem::exists("/dev/zero"));
}

// The temporary directory itself as the container: mkdtemp makes it 0700.
std::unique_ptr<UlvoZuvavDirectory> opened(const std::filesystem::path& container,
                                           const std::filesystem::path& relative = {}) {
  auto directory = files().openDirectory(container, relative);
  // EXPECT rather than ASSERT because the helper returns a value; on failure it returns nullptr,
  // which the caller's ASSERT_TRUE then stops on.
  EXPECT_TRUE(directory) << directory.error().description();
  return directory ? std::move(*directory) : nullptr;
}

TEST(PosixFileManagerTest, AFileThatGrowsPastTheBoundaryWhileReadIsRefused) {
  TemporaryDirectory dir;
  writeFile(dir.path() / "grows.json", std::string(100, ' '));
  // Stand-in for a file that grows after its size was taken: the read is
  // bounded by the limit plus one, so a file longer than the limit can never
  // come back whole.
  auto directory = opened(dir.path());
  ASSERT_TRUE(directory);
  // With a 100-byte file, a limit of 99 refuses it and a limit of 100 accepts it, so the limit
  // itself is allowed.
  EXPECT_FALSE(directory->readRegularFile("grows.json", 99));
  EXPECT_TRUE(directory->readRegularFile("grows.json", 100));
}

TEST(PosixFileManagerTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "configuration.json";
  auto directory = opened(dir.path());
  ASSERT_TRUE(directory);
  // The first write creates the file and the second replaces it; the test checks only the final
  // state.
  ASSERT_TRUE(directory->writeAtomically("configuration.json", "old", true));
  ASSERT_TRUE(directory->writeAtomically("configuration.json", "new document", false));
  EXPECT_EQ(readFile(path), "new document");
  // A single entry shows no temporary file was left beside the target.
  EXPECT_THAT(entryNames(dir.path()), ElementsAre("configuration.json"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared: the replaced file must be owner read and write only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PosixFileManagerTest, AFailedAtomicWriteLeavesNeitherFileNorTemporary) {
  TemporaryDirectory dir;
  // The target is a non-empty directory: the rename fails after the data
  // was written, and the temporary file must go.
  std::filesystem::create_directory(dir.path() / "x.json");
  writeFile(dir.path() / "x.json" / "keep", "");
  auto directory = opened(dir.path());
  ASSERT_TRUE(directory);
  auto result = directory->writeAtomically("x.json", "data", false);
  ASSERT_FALSE(result);
  // After the failed rename only the blocking directory remains, with no stray temporary file.
  EXPECT_THAT(entryNames(dir.path()), ElementsAre("x.json"));
}

TEST(PosixFileManagerTest, NamesThatAreNotOneEntryAreRefusedByEveryOperation) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir.path() / "sub");
  writeFile(dir.path() / "sub" / "x.json", kValid);
  auto directory = opened(dir.path());
  ASSERT_TRUE(directory);
  // The last name is built with an explicit length 3 so its embedded NUL is kept; a plain string
  // literal would end at "a".
  const std::string_view names[] = {"", ".", "..", "sub/x.json", "/etc/passwd", std::string_view("a\0b", 3)};
  for (const auto name : names) {
    SCOPED_TRACE(name);
    // Each operation must fail with invalid_argument specifically, not some other error from
    // trying the name.
    EXPECT_EQ(directory->readRegularFile(name, 2048).error().code, std::errc::invalid_argument);
    EXPECT_EQ(directory->writeAtomically(name, "x", false).error().code, std::errc::invalid_argument);
    EXPECT_EQ(directory->removeItem(name).error().code, std::errc::invalid_argument);
  }
  // The nested file survives the removeItem("sub/x.json") attempt.
  EXPECT_EQ(readFile(dir.path() / "sub" / "x.json"), kValid);
  // Relative paths that climb out of the container or are absolute must be refused by both opening
  // and creating.
  for (const char* relative : {"..", "sub/../..", "/tmp"}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(files().openDirectory(dir.path(), relative));
    EXPECT_FALSE(files().createDirectory(dir.path(), relative));
  }
}

TEST(PosixFileManagerTest, TemporaryFilesAreHiddenAndNeverCountAsQueued) {
  TemporaryDirectory container;
  auto store = UlvoZuvavControlStore::fromRootURL(container.path(), files());
  const auto queue = store->queueURL(Direction::launcherToApp);
  // What a writer killed between create and rename leaves behind.
  writeFile(queue / ".00000000000000000001-3F2504E0-4F89-41D3-9A0C-0305E82C3301.json.a1b2c3.tmp", "{");
  EXPECT_THAT(*UlvoZuvavControlStore::queuedFileURLs(queue, files()), IsEmpty());
  EXPECT_TRUE(store->drain(Direction::launcherToApp, files()).empty());
  // The temporary stays: drain neither returns nor removes it.
  EXPECT_EQ(entryNames(queue).size(), 1u);
}

TEST(PosixFileManagerTest, CreateDirectoryMakesParentsAndAcceptsExistingOnes) {
  TemporaryDirectory dir;
  // The container has a space in its name and does not exist yet, so createDirectory has to make
  // every level.
  const auto container = dir.path() / "a b" / "c";
  ASSERT_TRUE(files().createDirectory(container, "d/e"));
  // A second call on directories that already exist still succeeds.
  ASSERT_TRUE(files().createDirectory(container, "d/e"));
  EXPECT_TRUE(std::filesystem::is_directory(container / "d" / "e"));
  writeFile(dir.path() / "file", "");
  // A regular file in the middle of the path blocks creation and reports file_exists.
  auto blocked = files().createDirectory(dir.path() / "file" / "x", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::file_exists);
  writeFile(container / "d" / "f", "");
  blocked = files().createDirectory(container, "d/f");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::file_exists);
  // The error path names the entry that blocked, here container/d/f.
  EXPECT_EQ(blocked.error().path, (container / "d" / "f").string());
}

// The container is resolved under HOME; each case prepares HOME differently.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only an existing HOME is saved; overwrite flag 1 then replaces it for the test.
    if (const char* old = std::getenv("HOME")) savedHome = old;
    ::setenv("HOME", home.path().c_str(), 1);
    // Expected location: HOME/Library/Group Containers/<app group identifier>.
    container = home.path() / "Library" / "Group Containers" / std::string(UlvoZuvavControlConstants::appGroupIdentifier);
  }
  void TearDown() override {
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
  }
  TemporaryDirectory home;
  std::optional<std::string> savedHome;
  std::filesystem::path container;
};

TEST_F(ContainerTest, TheEntitledGroupGetsAPrivateContainerAtTheConventionalPath) {
  auto url = files().containerURL(UlvoZuvavControlConstants::appGroupIdentifier);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, container);
  // The manager and the store's groupContainerURL must resolve to the same path.
  EXPECT_EQ(*url, UlvoZuvavControlStore::groupContainerURL(UlvoZuvavControlConstants::appGroupIdentifier, files()));
  struct stat info {};
  // lstat reports the entry itself, so the 0700 check applies to the container, not to a link
  // target.
  ASSERT_EQ(::lstat(url->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, files());
  ASSERT_TRUE(store);
  // The store root is the container plus UlvoZuvavControl.
  EXPECT_EQ(store->rootURL(), container / "UlvoZuvavControl");
}

TEST_F(ContainerTest, AGroupNotInTheEntitlementsHasNoContainer) {
  // Near misses of the entitled group: a trailing character added, a case change, a character
  // dropped, plus empty, "..", and a name with a slash.
  for (std::string_view group : {"Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav2", "q4k7n2p9xw.com.tarnwheel.ulvo.zuvav",
                                 "Q4K7N2P9XW.com.tarnwheel.ulvo.zuva", "", "..", "a/b"}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(files().containerURL(group));
    auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(group, files());
    ASSERT_FALSE(store);
    // The store's error is appGroupUnavailable carrying the exact group string it was given.
    EXPECT_EQ(*store.error().controlError(), UlvoZuvavControlError::appGroupUnavailable(std::string(group)));
  }
  // The refused "a/b" must not have created a directory named a.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library" / "Group Containers" / "a"));
}

TEST_F(ContainerTest, AnUnsafeContainerIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"mode 0755",
       [&] {
         std::filesystem::create_directories(container);
         ::chmod(container.c_str(), 0755);
       }},
      {"a symbolic link to a private directory",
       [&] {
         std::filesystem::create_directories(container.parent_path());
         std::filesystem::create_directory(home.path() / "elsewhere");
         ::chmod((home.path() / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(home.path() / "elsewhere", container);
       }},
      {"a regular file",
       [&] {
         std::filesystem::create_directories(container.parent_path());
         writeFile(container, "");
       }},
      {"owned by another user",
       [&] {
         std::filesystem::create_directories(container);
         ::chmod(container.c_str(), 0700);
         if (::geteuid() == 0) {
           // Only root can hand the directory to another uid; ASSERT inside the lambda returns
           // from the lambda only.
           ASSERT_EQ(::chown(container.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a HOME with no Library and no elsewhere directory, so earlier cases
    // leave nothing behind.
    std::filesystem::remove_all(home.path() / "Library");
    std::filesystem::remove_all(home.path() / "elsewhere");
    c.prepare();
    // Without root the chown never ran and the directory is a valid private container, so the
    // check is skipped.
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    EXPECT_FALSE(files().containerURL(UlvoZuvavControlConstants::appGroupIdentifier));
  }
}

TEST(EntitlementsTest, TheEmbeddedGroupIsTheStoreGroupCharacterForCharacter) {
  const auto& embedded = UlvoZuvavEntitlements::embedded();
  EXPECT_TRUE(embedded.appSandbox);
  // Exactly one group, identical to the store's constant.
  ASSERT_EQ(embedded.applicationGroups.size(), 1u);
  EXPECT_EQ(embedded.applicationGroups[0], UlvoZuvavControlConstants::appGroupIdentifier);

  // The packaged document itself, not only what this binary embedded.
  auto packaged = UlvoZuvavEntitlements::parse(readFile(ULVO_ZUVAV_SOURCE_DIR "/packaging/Ulvo_Zuvav_Launcher.entitlements"));
  ASSERT_TRUE(packaged);
  EXPECT_EQ(packaged->applicationGroups, embedded.applicationGroups);

  // Invalid inputs: empty text, an array root, groups given as a string, the sandbox flag as a
  // string, and a group list holding a number.
  for (std::string_view bad : {"", "[]", R"({"com.apple.security.application-groups":"one"})",
                               R"({"com.apple.security.app-sandbox":"yes"})",
                               R"({"com.apple.security.application-groups":[1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UlvoZuvavEntitlements::parse(bad));
  }
}

}  // namespace
