// Other local users, with a real second uid (65534, reached by fork and
// setuid, or by setpriv for the real tool): the group container and the
// notification directory are the user's alone, even when the programs run
// under a permissive umask; the other user can neither read a queue, nor
// plant a file in one, nor wake the launcher; and a notification directory
// the other user made first is never used: the programs pass over it, and
// when no candidate is left they post nothing and hear nothing; nor can the
// other user wake the launcher by churning in a runtime directory they may
// write.

#include <dirent.h>
#include <fcntl.h>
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
using launchersandbox::kTool;
using reliability::asOtherUser;
using reliability::kOtherUser;
using reliability::LauncherSandbox;
using ::testing::HasSubstr;

const std::string kSignalName(UlvoZuvavControlConstants::signalName);

// The real tool as the other user, with the victim's environment.
toolsupport::ChildOutcome toolAsOtherUser(const LauncherSandbox& sandbox, const std::vector<std::string>& arguments) {
  std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", "--", kTool.string()};
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  return toolsupport::runChild("/usr/bin/setpriv", wrapped, sandbox.environment());
}

// "" when `result` is a refusal with `expected`, else what went wrong.
std::string refusal(const std::string& what, int result, int expected = EACCES) {
  if (result >= 0) return what + ": allowed\n";
  if (errno != expected) return what + ": refused with " + std::strerror(errno) + "\n";
  return "";
}

struct Ownership {
  bool exists = false;
  bool isDirectory = false;
  uid_t owner = 0;
  mode_t permissions = 0;
};

Ownership ownershipOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {true, S_ISDIR(info.st_mode), info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) names.push_back(entry.path().filename());
  return names;
}

class OtherUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reliability::isRoot()) GTEST_SKIP() << "a second uid needs root to switch to it";
  }
};

TEST_F(OtherUsersTest, TheStoreAndTheSignalArePrivateEvenUnderAPermissiveUmask) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  // Everything the programs make, they make under umask 000: privacy must
  // come from the modes they ask for, not from the user's umask.
  const mode_t previous = ::umask(0);
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  auto queued = sandbox.tool({"enqueue", "launcher-to-app", "toggle"});
  auto set = sandbox.tool({"set-shortcut", "option-command-space"});
  ::umask(previous);
  ASSERT_EQ(queued.exitStatus, 0) << queued.err;
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied"));
  const auto message = sandbox.queue(Direction::launcherToApp) / queued.out.substr(0, queued.out.find('\n'));
  const auto configuration = sandbox.storeRoot() / "configuration.json";

  for (const auto& directory :
       {sandbox.home() / "Library", sandbox.home() / "Library/Group Containers", sandbox.container(),
        sandbox.storeRoot(), sandbox.queue(Direction::appToLauncher), sandbox.queue(Direction::launcherToApp),
        sandbox.notificationDirectory()}) {
    SCOPED_TRACE(directory);
    const auto ownership = ownershipOf(directory);
    EXPECT_TRUE(ownership.isDirectory);
    EXPECT_EQ(ownership.owner, ::geteuid());
    EXPECT_EQ(ownership.permissions, 0700);
  }
  for (const auto& file : {message, configuration}) {
    SCOPED_TRACE(file);
    const auto ownership = ownershipOf(file);
    ASSERT_TRUE(ownership.exists);
    EXPECT_EQ(ownership.permissions & 077, 0) << "readable by others";
  }

  const auto queue = sandbox.queue(Direction::appToLauncher);
  const auto notifications = sandbox.notificationDirectory();
  const auto container = sandbox.container();
  EXPECT_EQ(asOtherUser([&] {
              std::string failures;
              failures += refusal("rename the container away",
                                  ::rename(container.c_str(), (container.string() + ".moved").c_str()));
              failures += refusal("read a queued message", ::open(message.c_str(), O_RDONLY | O_CLOEXEC));
              failures += refusal("read the configuration", ::open(configuration.c_str(), O_RDONLY | O_CLOEXEC));
              DIR* listing = ::opendir(queue.c_str());
              failures += refusal("list a queue", listing != nullptr ? 0 : -1);
              if (listing != nullptr) ::closedir(listing);
              failures += refusal("plant a message",
                                  ::open((queue / "00000000000000000001-planted.json").c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
              failures += refusal("wake the launcher",
                                  ::open((notifications / kSignalName).c_str(), O_WRONLY | O_CLOEXEC));
              failures += refusal("plant a notification name",
                                  ::open((notifications / "planted").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
              // Through the library itself, as a program of the other user would.
              auto store = UlvoZuvavControlStore::fromRootURL(container, UlvoZuvavFileManager::defaultManager());
              if (store) failures += "the library opened the other user's store\n";
              return failures;
            }),
            "");

  // The real tool as the other user, aimed at this user's home: it finds no
  // container it may use, so it neither takes nor queues anything.
  auto drain = toolAsOtherUser(sandbox, {"drain", "launcher-to-app"});
  EXPECT_EQ(drain.exitStatus, 1);
  EXPECT_EQ(drain.out, "");
  EXPECT_THAT(drain.err, HasSubstr("The protected Ulvo Vazid control container is unavailable"));
  auto plant = toolAsOtherUser(sandbox, {"enqueue", "app-to-launcher", "prepare-stop"});
  EXPECT_EQ(plant.exitStatus, 1);
  EXPECT_TRUE(std::filesystem::exists(message));
  // Nor can they press the user's shortcut through the tool.
  auto press = toolAsOtherUser(sandbox, {"press"});
  EXPECT_EQ(press.exitStatus, 1) << press.out << press.err;

  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  // The only release was the one for this user's own stop request.
  EXPECT_EQ(reliability::countOccurrences(outcome.err, "Shortcut release acknowledged"), 1) << outcome.err;
  EXPECT_EQ(reliability::countOccurrences(outcome.err, "Global shortcut received"), 0) << outcome.err;
}

// What the other user puts where the container was, once they have renamed
// it away: a link to a tree of their own, a tree of their own, or a link to
// a folder of the user's. Each holds a stop request and its termination.
enum class ContainerPlant { linkToOwnTree, ownTree, linkToUsersFolder };

void plantStop(const std::filesystem::path& container) {
  const std::string identifier = "00000000-0000-4000-8000-0000000000E1";
  const auto queue = container / "UlvoZuvavControl/app-to-launcher";
  std::error_code ignored;  // may run in the other user's forked child: no exceptions
  std::filesystem::create_directories(queue, ignored);
  for (const auto& [order, kind] : {std::pair{1, "prepare-stop"}, std::pair{2, "terminate"}}) {
    testsupport::writeFile(queue / ("0000000000000000000" + std::to_string(order) + "-" + identifier + ".json"),
                           R"({"identifier":")" + identifier + R"(","kind":")" + kind + R"(","version":1})");
  }
}

TEST_F(OtherUsersTest, AContainerRenamedAwayAndReplacedByAnotherUserIsNeverUsed) {
  for (const auto plant : {ContainerPlant::linkToOwnTree, ContainerPlant::ownTree, ContainerPlant::linkToUsersFolder}) {
    SCOPED_TRACE(static_cast<int>(plant));
    LauncherSandbox sandbox;
    ASSERT_EQ(sandbox.failure(), "");
    // Ancestors an earlier version made under umask 000 stay open to all:
    // only that lets another user rename the container away at all.
    for (const auto& directory : {sandbox.home() / "Library", sandbox.home() / "Library/Group Containers"}) {
      ::mkdir(directory.c_str(), 0777);
      ::chmod(directory.c_str(), 0777);
    }
    const auto folder = sandbox.home() / "Documents";
    plantStop(folder);
    testsupport::writeFile(folder / "package.json", R"({"name":"my-project"})");
    testsupport::writeFile(folder / "UlvoZuvavControl/app-to-launcher/settings.json", R"({"theme":"dark"})");
    const auto folderBefore = entriesOf(folder / "UlvoZuvavControl/app-to-launcher");

    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
    const auto container = sandbox.container();
    const auto theirs = sandbox.work() / "tmp" / "theirs";
    ASSERT_EQ(asOtherUser([&] {
                std::string failures;
                std::error_code error;
                if (::rename(container.c_str(), (container.string() + ".moved").c_str()) != 0) {
                  return std::string("cannot rename the container away: ") + std::strerror(errno);
                }
                switch (plant) {
                  case ContainerPlant::linkToOwnTree:
                    plantStop(theirs);
                    std::filesystem::create_directory_symlink(theirs, container, error);
                    break;
                  case ContainerPlant::ownTree:
                    plantStop(container);
                    break;
                  case ContainerPlant::linkToUsersFolder:
                    std::filesystem::create_directory_symlink(folder, container, error);
                    break;
                }
                if (error) failures += "cannot plant: " + error.message();
                if (!std::filesystem::exists(container / "UlvoZuvavControl/app-to-launcher", error)) {
                  failures += "nothing planted";
                }
                return failures;
              }),
              "");
    const auto plantedQueue = (plant == ContainerPlant::linkToOwnTree ? theirs : plant == ContainerPlant::ownTree ? container : folder) /
                              "UlvoZuvavControl/app-to-launcher";
    const auto plantedBefore = entriesOf(plantedQueue);

    // The next wake-up, as a press or the main application gives it: the
    // launcher drains and meets the plant.
    ASSERT_EQ(sandbox.tool({"post"}).exitStatus, 0);
    ASSERT_TRUE(sandbox.logged("Control messages cannot be read: Could not open the directory \"" +
                               container.string() + "\""))
        << sandbox.launcher().err();
    EXPECT_THAT(sandbox.launcher().err(), ::testing::Not(HasSubstr("Shortcut release acknowledged")));
    EXPECT_EQ(entriesOf(plantedQueue).size(), plantedBefore.size()) << "nothing taken from the plant";
    EXPECT_EQ(entriesOf(folder / "UlvoZuvavControl/app-to-launcher").size(), folderBefore.size());
    EXPECT_TRUE(std::filesystem::exists(folder / "package.json"));

    // The user's own container back in place, the user's stop still works,
    // and it is the only release the launcher made.
    std::filesystem::remove_all(container);
    std::filesystem::rename(container.string() + ".moved", container);
    auto stop = sandbox.tool({"stop", "--timeout", "20"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.err;
    auto outcome = sandbox.finishLauncher();
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(reliability::countOccurrences(outcome.err, "Shortcut release acknowledged"), 1) << outcome.err;
  }
}

// How the other user takes the notification directory's place first.
struct Plant {
  const char* what;
  // Makes <shared>/ulvo-zuvav-notify, as the other user.
  std::function<void(const std::filesystem::path& shared)> make;
  // The directory that then stands there, in <shared>: the link's target for a link.
  const char* directory;
};

const Plant kPlants[] = {
    {"a directory open to everyone",
     [](const std::filesystem::path& shared) {
       ::mkdir((shared / "ulvo-zuvav-notify").c_str(), 0777);
       ::chmod((shared / "ulvo-zuvav-notify").c_str(), 0777);
     },
     "ulvo-zuvav-notify"},
    {"a private directory of the other user",
     [](const std::filesystem::path& shared) { ::mkdir((shared / "ulvo-zuvav-notify").c_str(), 0700); },
     "ulvo-zuvav-notify"},
    {"a link to a directory of the other user",
     [](const std::filesystem::path& shared) {
       ::mkdir((shared / "elsewhere").c_str(), 0777);
       ::chmod((shared / "elsewhere").c_str(), 0777);
       ::symlink("elsewhere", (shared / "ulvo-zuvav-notify").c_str());
     },
     "elsewhere"},
};

// A runtime directory others may write in, as /tmp is.
std::filesystem::path makeSharedDirectory(const std::filesystem::path& path) {
  ::mkdir(path.c_str(), 01777);
  ::chmod(path.c_str(), 01777);
  return path;
}

TEST_F(OtherUsersTest, ANotificationDirectoryAnotherUserMadeFirstIsPassedOver) {
  for (const auto& plant : kPlants) {
    SCOPED_TRACE(plant.what);
    LauncherSandbox sandbox;
    ASSERT_EQ(sandbox.failure(), "");
    const auto shared = makeSharedDirectory(sandbox.work() / "shared-run");
    sandbox.setEnvironment("XDG_RUNTIME_DIR", shared.string());
    ASSERT_EQ(asOtherUser([&] {
                plant.make(shared);
                return std::string();
              }),
              "");
    const auto planted = shared / plant.directory;
    const auto before = ownershipOf(shared / "ulvo-zuvav-notify");
    ASSERT_TRUE(before.exists);
    ASSERT_EQ(before.owner, kOtherUser);

    // Both sides pass over it to the next private candidate and still meet.
    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
    auto set = sandbox.tool({"set-shortcut", "option-command-space"});
    ASSERT_EQ(set.exitStatus, 0) << set.err;
    EXPECT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();

    // Nothing of ours went into the other user's directory, and it is as it was.
    EXPECT_THAT(entriesOf(planted), ::testing::IsEmpty());
    const auto after = ownershipOf(shared / "ulvo-zuvav-notify");
    EXPECT_EQ(after.owner, before.owner);
    EXPECT_EQ(after.permissions, before.permissions);

    auto stop = sandbox.tool({"stop", "--timeout", "20"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.err;
    EXPECT_EQ(sandbox.finishLauncher().exitStatus, 0);
  }
}

TEST_F(OtherUsersTest, WithEveryNotificationDirectoryTakenTheProgramsFailClosed) {
  const auto runUser = std::filesystem::path("/run/user") / std::to_string(::geteuid());
  if (std::filesystem::exists(runUser)) GTEST_SKIP() << runUser << " exists here and would be a usable candidate";
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  const auto shared = makeSharedDirectory(sandbox.work() / "shared-run");
  sandbox.setEnvironment("XDG_RUNTIME_DIR", shared.string());
  // The home's cache cannot hold the directory either.
  testsupport::writeFile(sandbox.home() / ".cache", "not a directory");
  const auto runtimePlant = shared / "ulvo-zuvav-notify";
  const auto temporaryPlant = sandbox.work() / "tmp" / ("ulvo-zuvav-notify-" + std::to_string(::geteuid()));
  ASSERT_EQ(asOtherUser([&] {
              std::string failures;
              for (const auto& planted : {runtimePlant, temporaryPlant}) {
                if (::mkdir(planted.c_str(), 0777) != 0 || ::chmod(planted.c_str(), 0777) != 0) {
                  failures += "cannot plant " + planted.string() + "\n";
                }
              }
              return failures;
            }),
            "");

  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  auto set = sandbox.tool({"set-shortcut", "option-command-space"});
  EXPECT_EQ(set.exitStatus, 0) << set.err;

  // Neither program opened, made or watched anything in the planted
  // directories: the launcher chose (none) at start, the tool when it posted.
  EXPECT_THAT(entriesOf(runtimePlant), ::testing::IsEmpty());
  EXPECT_THAT(entriesOf(temporaryPlant), ::testing::IsEmpty());
  EXPECT_EQ(ownershipOf(runtimePlant).owner, kOtherUser);
  EXPECT_EQ(ownershipOf(temporaryPlant).owner, kOtherUser);
  // Deaf, not fooled: the configure is still waiting.
  EXPECT_EQ(sandbox.tool({"has", "configure", "app-to-launcher"}).out, "true\n");

  sandbox.launcher().sendSignal(SIGTERM);
  auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("Shortcut configuration applied")));
}

// The inodes a process's inotify instances watch, from /proc/<pid>/fdinfo
// ("inotify wd:1 ino:1a2b sdev:...").
std::vector<ino_t> inodesWatchedBy(pid_t pid) {
  std::vector<ino_t> inodes;
  const auto process = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) != "anon_inode:inotify") continue;
    std::ifstream info(process / "fdinfo" / entry.path().filename());
    for (std::string line; std::getline(info, line);) {
      const auto at = line.find(" ino:");
      if (!line.starts_with("inotify ") || at == std::string::npos) continue;
      inodes.push_back(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return inodes;
}

TEST_F(OtherUsersTest, ARuntimeDirectoryOthersMayWriteIsPassedOverSoTheirChurnThereWakesNothing) {
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.failure(), "");
  const auto shared = makeSharedDirectory(sandbox.work() / "shared-run");
  sandbox.setEnvironment("XDG_RUNTIME_DIR", shared.string());
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  ASSERT_TRUE(sandbox.logged("Notification directory: ")) << sandbox.launcher().err();
  EXPECT_THAT(sandbox.launcher().err(),
              HasSubstr("(passed over " + (shared / "ulvo-zuvav-notify").string() + ": the runtime directory " +
                        shared.string() + " is not a directory of yours with mode 0700"));
  EXPECT_FALSE(std::filesystem::exists(shared / "ulvo-zuvav-notify"));

  // Nothing the launcher watches is in the shared directory, or is it.
  struct stat sharedStatus {};
  ASSERT_EQ(::stat(shared.c_str(), &sharedStatus), 0);
  const auto watched = inodesWatchedBy(sandbox.launcher().pid());
  ASSERT_FALSE(watched.empty());
  EXPECT_EQ(std::ranges::find(watched, sharedStatus.st_ino), watched.end());

  // The other user's churn there; then the user's own change still arrives.
  ASSERT_EQ(asOtherUser([&] {
              for (int i = 0; i < 2000; ++i) {
                const auto file = shared / ("churn-" + std::to_string(i));
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) return std::string("cannot churn: ") + std::strerror(errno);
                ::close(fd);
                ::unlink(file.c_str());
              }
              return std::string();
            }),
            "");
  auto set = sandbox.tool({"set-shortcut", "option-command-space"});
  EXPECT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  EXPECT_EQ(sandbox.finishLauncher().exitStatus, 0);
}

}  // namespace
